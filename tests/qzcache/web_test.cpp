// qzcache's administration server seen from outside: how its options make the server and how
// a failure ends the program, the pages over both schemes with raw HTTP and HTTPS, the
// administrator and its hashed record, and the forms.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "qzcache/webkit.h"
#include "support/fakedaemon.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cachetest::basicAuth;
using cachetest::Cache;
using cachetest::formBody;
using cachetest::hostName;
using cachetest::Response;
using cachetest::WebCache;
using zinqtest::TempDir;
using zinqtest::waitFor;

// ---- the server ----

// Each option gives the interfaces it names, logged with their URLs; HTTPS presents the
// certificate holder's certificate.
TEST(QzcacheWebServer, OptionsGiveTheInterfacesTheyName)
{
    // `http` and `https` are the interfaces the options must bring up. They choose how the case is
    // started and which log lines and requests are expected.
    struct Case {
        std::vector<std::string> args;
        bool http, https;
    };
    // One port number serves the whole table. That works because a case stops its cache before the
    // next one binds the same port.
    const int port = zinqtest::unusedPort();
    const std::string spec = "127.0.0.1:" + std::to_string(port);
    // `-http` alone still brings up HTTPS beside it, so the first row expects both, and it takes
    // `-http-only` to leave HTTPS out. `-no-http` switches off both interfaces, not just the plain
    // one.
    const Case kCases[] = {
        {{"-http", spec}, true, true},
        {{"-http", spec, "-http-only"}, true, false},
        {{"-https-only", "-https", "127.0.0.1:0"}, false, true},
        {{"-no-http"}, false, false},
    };
    for (const Case &c : kCases) {
        // A fresh directory and store for each row, so that nothing one cache stored can influence
        // the next.
        TempDir dir;
        WebCache web(dir.file("cache.db"), c.args, false);
        Cache &cache = web.cache();
        if (c.http || c.https) {
            ASSERT_TRUE(web.start()) << cache.log();
            // Both lines, when both exist, come before the server runs.
            if (c.http && c.https) {
                ASSERT_TRUE(cache.await("Https interface - "));
            }
        } else {
            // With no interface there is no URL to wait for, so this row drives the cache directly
            // and waits only for its start.
            cache.start();
            ASSERT_TRUE(cache.awaitStarted()) << cache.log();
        }
        // Comparing with the expected flag checks absence as well as presence: in the
        // `-https-only` row this line must not be in the log. The port is spelled out because the
        // row chose it.
        EXPECT_EQ(cache.has("Http interface - http://localhost:" + std::to_string(port) + "/"), c.http)
            << cache.log();
        // Only the start of the URL is compared, since no row fixes the HTTPS port.
        EXPECT_EQ(cache.has("Https interface - https://"), c.https) << cache.log();
        if (c.http) {
            // A 200 proves only that the interface answers. Refreshes and the "not found" page
            // carry 200 too, so what a page holds is checked in the page tests below.
            EXPECT_EQ(web.get("/index.html", false).code(), 200);
        }
        if (c.https) {
            // The certificate is read from a TLS connection to the port, not from the cache's own
            // pages, so this is what a browser would be offered.
            EXPECT_NE(zinqtest::presentedCertificate(web.https()).find("BEGIN CERTIFICATE"),
                      std::string::npos);
            EXPECT_EQ(web.get("/state", true).code(), 200);
        }
        EXPECT_EQ(cache.stop(), 0) << cache.log();
    }
}

// A server that cannot be made ends the program in order with exit 5, not 0.
TEST(QzcacheWebServer, AFailedServerEndsTheProgramWithExit5)
{
    // The port is occupied before any cache starts and stays so until the test ends, because
    // `holder` lives in the outer scope. Without the check that it is listening, the second row
    // could find the port free and start normally.
    const int busy = zinqtest::unusedPort();
    zinqtest::Listener holder(busy);
    ASSERT_TRUE(holder.listening());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    // The first row must log both the conflict and the failed creation that follows from it. The
    // second passes a bare port number without a host, and its line stops at the colon so that the
    // status of a failed bind is not pinned.
    const Case kCases[] = {
        {{"-http-only", "-https-only"},
         {"Conflict: -http-only and -https-only are mutually exclusive.",
          "Unable to create http admin interface: 1 ("}},
        {{"-http", std::to_string(busy)}, {"Unable to create http admin interface: "}},
    };
    for (const Case &c : kCases) {
        TempDir dir;
        // A plain `Cache` is used here because `WebCache` is for a server that comes up, and here
        // none does.
        Cache cache(dir.file("cache.db"), c.args);
        cache.start();
        // `wait()` lets the program end by itself, where `stop()` in the other tests asks it to.
        // The 5 is therefore the program's own exit code.
        EXPECT_EQ(cache.wait(), 5) << cache.log();
        for (const std::string &line : c.lines) EXPECT_TRUE(cache.has(line)) << line << "\n" << cache.log();
        EXPECT_FALSE(cache.has("Http interface - ")) << cache.log();
    }
}

// Without -http a busy 7581 gives way to a port the system picks.
TEST(QzcacheWebServer, TheDefaultPortGivesWayWhenBusy)
{
    zinqtest::Listener holder(7581); // busy either way: ours or somebody else's
    TempDir dir;
    // No `-http` is among the options, which is the condition for giving way. The test above shows
    // that a busy port named with `-http` is fatal instead.
    WebCache web(dir.file("cache.db"), {}, false);
    ASSERT_TRUE(web.start()) << web.cache().log();
    EXPECT_FALSE(web.cache().has("Http interface - http://localhost:7581/")) << web.cache().log();
    // The port is compared as well as the log line above, and the request that follows shows that
    // the replacement port really serves pages.
    EXPECT_NE(web.http(), 7581);
    EXPECT_EQ(web.get("/index.html", false).code(), 200);
    EXPECT_EQ(web.cache().stop(), 0);
}

// The main transport tells its daemon where the pages answer: the settings message "H" with
// the HTTP URL.
TEST(QzcacheWebServer, TheMainTransportAnnouncesTheHttpUrl)
{
    // The daemon is declared before the cache, so it is listening when the cache connects and is
    // destroyed after it.
    fakedaemon::FakeDaemon daemon;
    ASSERT_GT(daemon.port(), 0);
    TempDir dir;
    const std::string store = dir.file("cache.db");
    // The daemon's address and one subject are written to the store by a separate run first. The
    // subject is needed because a cache without subjects cannot go to running, and "qzcache
    // running" is awaited below.
    ASSERT_EQ(cachetest::configure(store, {"-daemon", "tcp:127.0.0.1:" + std::to_string(daemon.port()),
                                           "-add", "a.b", "replace"}),
              0);
    WebCache web(store);
    ASSERT_TRUE(web.start()) << web.cache().log();
    ASSERT_TRUE(web.cache().await("qzcache running")) << web.cache().log();
    // The announcement may arrive after the log line, and on whichever connection belongs to the
    // main transport, so the connections are searched again until a match turns up. Both fields
    // must match in the same message.
    EXPECT_TRUE(daemon.waitFor([&](const std::vector<fakedaemon::Connection> &cs) {
        for (const auto &c : cs)
            for (const auto &m : fakedaemon::FakeDaemon::messagesOf(c, "S"))
                if (fakedaemon::stringField(m, "control") == "H" &&
                    fakedaemon::stringField(m, "data") == web.httpUrl())
                    return true;
        return false;
    })) << web.cache().log();
    EXPECT_EQ(web.cache().stop(), 0);
}

// ---- the pages ----

class QzcacheWebPages : public ::testing::Test {
protected:
    // A failed assertion here makes the framework skip the test body, so the tests can rely on a
    // server that answers. `TearDown` still runs and checks for a clean exit.
    void SetUp() override { ASSERT_TRUE(web.start()) << web.cache().log(); }
    void TearDown() override { EXPECT_EQ(web.cache().stop(), 0) << web.cache().log(); }
    // Builds the exact body of a refresh page. The body ends with a NUL byte that is part of what
    // the server sends; it is added as a one-character string because a `\0` inside the literal
    // would be lost in the concatenation.
    std::string refreshTo(const std::string &url) const
    {
        return "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=" + url +
               "\"></HEAD></HTML>" + std::string(1, '\0');
    }
    // Title of the regular pages, with the host after the bracket: on a host "box", "QLX/QZ
    // [qzcache]-box- Main".
    std::string mainTitle(const std::string &subtitle) const
    {
        return "<title>QLX/QZ [qzcache]-" + hostName() + "- " + subtitle + "</title>";
    }
    // Title of pages such as "Not Found", with the host inside the bracket: on a host "box",
    // "QLX/QZ [qzcache-box]- Not Found". The two forms differ by little, so pick the helper by the
    // page under test.
    std::string titleTitle(const std::string &subtitle) const
    {
        return "<title>QLX/QZ [qzcache-" + hostName() + "]- " + subtitle + "</title>";
    }
    // The order of these members matters: `store` is built from `dir`, and `web` from `store`.
    // Destruction runs the other way, so the cache is gone before its directory is removed.
    TempDir dir;
    std::string store = dir.file("cache.db");
    WebCache web{store};
};

// Every page of the table over both schemes: answered, moved to its scheme by the refresh
// (query kept), or refused.
TEST_F(QzcacheWebPages, EachPageAnswersOnItsScheme)
{
    struct Case {
        const char *what;
        std::string request;
        bool https;
        std::string body;    // the exact body, when not empty
        std::string contains; // else a text the response holds
    };
    // Content-Length must equal the body's length: "change=x" is 8 bytes. Change one and the other
    // has to follow.
    const std::string post = "POST /change_state HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\nchange=x";
    // The table is built inside the test because the refresh targets hold ports known only once
    // the server is up. A query is passed on as sent, so `x%2Ey` is not decoded, but characters
    // that could close the CONTENT attribute are escaped: `"><` becomes `%22%3E%3C`. Without a
    // Host header no refresh can be made and the page says so. Posts over HTTP get "Not Found"
    // rather than a refresh.
    const Case kCases[] = {
        {"main over http", "GET /index.html HTTP/1.0\r\nHost: h\r\n\r\n", false, "", mainTitle("Main")},
        {"ok over http", "GET /ok HTTP/1.0\r\nHost: h\r\n\r\n", false, "", mainTitle("Main")},
        {"main over https", "GET /index.html HTTP/1.0\r\nHost: h\r\n\r\n", true,
         refreshTo(web.httpUrl() + "index.html"), ""},
        {"copyright over https", "GET /copyright?a=1 HTTP/1.0\r\nHost: h\r\n\r\n", true,
         refreshTo(web.httpUrl() + "copyright?a=1"), ""},
        {"copyright", "GET /copyright HTTP/1.0\r\nHost: h\r\n\r\n", false, "", mainTitle("Copyright")},
        {"state over http", "GET /state?x%2Ey&b=2 HTTP/1.0\r\nHost: h\r\n\r\n", false,
         refreshTo(web.httpsUrl() + "state?x%2Ey&b=2"), ""},
        {"a hostile query", "GET /subjects?a\"><script> HTTP/1.0\r\nHost: h\r\n\r\n", false,
         refreshTo(web.httpsUrl() + "subjects?a%22%3E%3Cscript%3E"), ""},
        {"state", "GET /state HTTP/1.0\r\nHost: h\r\n\r\n", true, "", mainTitle("Change State")},
        {"services", "GET /services HTTP/1.0\r\nHost: h\r\n\r\n", true, "", mainTitle("Services")},
        {"fault tolerance", "GET /fault_tolerance HTTP/1.0\r\nHost: h\r\n\r\n", true, "",
         mainTitle("Fault Tolerance")},
        {"subjects", "GET /subjects HTTP/1.0\r\nHost: h\r\n\r\n", true, "", mainTitle("Subjects")},
        {"security", "GET /security HTTP/1.0\r\nHost: h\r\n\r\n", true, "",
         mainTitle("Security Configuration")},
        {"xml", "GET /xmlconfig HTTP/1.0\r\nHost: h\r\n\r\n", true, "", mainTitle("XML Configuration")},
        {"a form over http", post, false, "", titleTitle("Not Found")},
        {"a post to a change page over http",
         "POST /subjects HTTP/1.0\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 3\r\n\r\na=b",
         false, "", titleTitle("Not Found")},
        {"an unknown page", "GET /nothing HTTP/1.0\r\nHost: h\r\n\r\n", false, "",
         "Error 404: File Not Found"},
        {"an unknown page's title", "GET /nothing HTTP/1.0\r\nHost: h\r\n\r\n", false, "",
         titleTitle("Not Found")},
        {"no host", "GET /state HTTP/1.0\r\n\r\n", false, "",
         "Unable&nbsp;to&nbsp;determine&nbsp;host&nbsp;for&nbsp;refreshing&nbsp;screen"},
        {"sendmsg without subject", "GET /sendmsg HTTP/1.0\r\nHost: h\r\n\r\n", false, "",
         "Unable&nbsp;to&nbsp;determine&nbsp;subject-&nbsp;&nbsp;"},
    };
    for (const Case &c : kCases) {
        Response r = web.raw(c.request, c.https);
        // The status is 200 for refusals and unknown pages as well, so only the body tells the
        // outcomes apart.
        EXPECT_EQ(r.code(), 200) << c.what << "\n" << r.all;
        // Refresh pages are compared whole, trailing NUL included, so a stray character in the
        // target URL fails the row. The other pages are searched for one telling text.
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.what;
        } else {
            EXPECT_TRUE(r.has(c.contains)) << c.what << "\n" << r.all;
        }
    }
}

// Images are served directly on both schemes and are never answered with a refresh, so a page of
// either scheme can load them from its own origin.
TEST_F(QzcacheWebPages, ImagesAreJpegsOfTheirSizes)
{
    struct Case {
        const char *page;
        size_t size;
    };
    constexpr Case kCases[] = {
        {"images.zinq_img", 4701}, {"images.arrow_img", 363}, {"images.plus_img", 920},
        {"images.minus_img", 921}, {"images.blank_img", 631},
    };
    for (const Case &c : kCases) {
        for (bool https : {false, true}) {
            Response r = web.get(std::string("/") + c.page, https);
            EXPECT_TRUE(r.has("Content-Type: image/jpeg")) << c.page << "\n" << r.head;
            // This has to be a fatal check: on a body shorter than `c.size - 2` the `substr` below
            // would throw instead of reporting a failure.
            ASSERT_EQ(r.body.size(), c.size) << c.page;
            // A JPEG: start and end markers.
            EXPECT_EQ(r.body.substr(0, 2), "\xff\xd8") << c.page;
            EXPECT_EQ(r.body.substr(c.size - 2), "\xff\xd9") << c.page;
        }
    }
}

// The main page tells the state, fault tolerance, mode and merge; the frame the date and time.
TEST_F(QzcacheWebPages, TheMainPageTellsTheCachesState)
{
    // The store is new, so these are the values of an unconfigured cache: idle, fault tolerance
    // not enabled, mode "store", merge "shallow". The links must be there although most of their
    // pages live on HTTPS.
    Response r = web.get("/index.html", false);
    for (const char *text : {"<font color=#C00000>idle<br><font color=#242424>", "not enabled",
                             "store", "shallow", "href=\"/state\"", "href=\"/certificates\"",
                             "href=\"/security\"", "href=\"/services\"", "href=\"/fault_tolerance\"",
                             "href=\"/subjects\"", "href=\"/xmlconfig\"", "href=\"/copyright\""})
        EXPECT_TRUE(r.has(text)) << text << "\n" << r.body;
    // The clock moves, so only the shape is checked, such as `2001-02-03<br>04:05:06`.
    EXPECT_TRUE(std::regex_search(r.body, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}<br>[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << r.body;
}

// The certificate holder's pages in qzcache's frame (the daemons' page code through qzcache's
// hooks): a certificate added to the second slot from text and HTTPS assigned to it, after which
// a TLS client is shown that certificate. Its forms are HTTPS-only like qzcache's own.
TEST_F(QzcacheWebPages, CertificatePagesAssignHttpsAnotherCertificate)
{
    const cachetest::WebCertificate certificate("cachecert");
    ASSERT_TRUE(certificate.ok);
    const std::string &webCert = certificate.presented;
    // The certificate in use before the change is kept for comparison. If it already equalled the
    // new one, the wait at the end would succeed without any assignment.
    const std::string own = zinqtest::presentedCertificate(web.https());
    ASSERT_NE(own.find("BEGIN CERTIFICATE"), std::string::npos);
    ASSERT_NE(own, webCert);

    Response page = web.get("/certificates", true);
    EXPECT_TRUE(page.has(mainTitle("Certificates Configuration"))) << page.all;
    EXPECT_TRUE(page.has("HTTPS&nbsp;(between&nbsp;daemon&nbsp;and&nbsp;Web&nbsp;browser)")) << page.body;
    EXPECT_EQ(web.get("/certificates", false).body, refreshTo(web.httpsUrl() + "certificates"));

    const std::string &bundle = certificate.bundle;
    // The index counts from zero while the page counts from one, so index 1 is shown as
    // "Certificate #2".
    const std::string add = formBody({{"certificate_index", "1"}, {"certificate_text", bundle},
                                      {"certificate_passphrase", ""}});
    // The same form is tried over plain HTTP first, since its body carries a private key. It must
    // be refused as if the page did not exist.
    EXPECT_TRUE(web.post("/certificate_from_text", add, false).has("Error 404: File Not Found"));
    Response added = web.post("/certificate_from_text", add, true);
    EXPECT_TRUE(added.has("Certificate #2")) << added.all;
    EXPECT_FALSE(added.has("PRIVATE KEY")) << "keys are never shown";
    // The value 1 is the index of the slot just filled. The answer must come back with that slot
    // selected.
    Response assigned = web.post("/assemble", formBody({{"1", "1"}}), true);
    EXPECT_TRUE(assigned.has("<option selected value=\"1\">Certificate #2</option>")) << assigned.body;
    // Polled, so that the test does not depend on new connections getting the certificate at the
    // very moment the form is answered.
    EXPECT_TRUE(waitFor([&] { return zinqtest::presentedCertificate(web.https()) == webCert; }));
}

// ---- the administrator ----

// The refusals in their order, each with status 3; nothing is stored.
TEST_F(QzcacheWebPages, SecurityConfigureRefusesInOrder)
{
    struct Case {
        std::string user, pass1, pass2, text;
    };
    const std::string invalid = zinqStatus_GetText(ZINQ_INVALID_ARG);
    // Most rows break a later rule too, which is what pins the order. The first has an empty user,
    // an empty password and a mismatch, yet only the user is reported; the fifth has a long
    // password that also differs from its repeat, and the length wins. Seventeen characters is the
    // shortest length over the limit of 16.
    const Case kCases[] = {
        {"", "", "x", "User field cannot be empty -  " + invalid},
        {std::string(17, 'u'), "", "", "User field cannot be longer than 16 characters -  " + invalid},
        {"a/b", "", "", "User field can only contain letters, digits, &#39;.&#39;, &#39;-&#39;, "},
        {"admin", "", "p", "Password field cannot be empty -  " + invalid},
        {"admin", std::string(17, 'p'), "", "Password cannot be longer than 16 characters -  " + invalid},
        {"admin", "secret", "secreT", "Passwords do not match -  " + invalid},
    };
    for (const Case &c : kCases) {
        Response r = web.post("/security-configure",
                              formBody({{"user", c.user}, {"pass1", c.pass1}, {"pass2", c.pass2}, {"type", "Add"}}),
                              true);
        std::string text = c.text;
        // The page shows the message with every space as `&nbsp;`, so the two spaces after the
        // dash become two of them. Searching again from `at` is enough, because the replacement
        // holds no space and the loop cannot meet its own output.
        for (size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at))
            text.replace(at, 1, "&nbsp;");
        EXPECT_TRUE(r.has(text)) << c.user << "\n" << r.body;
        // The "a/b" row leaves the status text out of its expected message, so this is where its
        // status is checked.
        EXPECT_TRUE(r.has(invalid)) << c.user;
    }
    // Had one of the refused forms been stored, this request without a credential would get 401.
    EXPECT_EQ(web.get("/state", true).code(), 200) << "no administrator was stored";
}

// Reads the administrator record (type 3) of a repository: "user" and "userpass".
std::pair<std::string, std::string> administratorRecord(const std::string &store)
{
    // The first record of type 3 decides, and later ones are not looked at. The callers read the
    // store after the cache has stopped, when its last change has been written.
    for (const cachetest::Record &r : cachetest::readRecords(store)) {
        if (r.type != 3) continue;
        zinqMsg m = nullptr;
        if (zinqMsg_CreateFromBytes(&m, r.bytes.data()) != ZINQ_OK) return {};
        // The results of the two reads are not checked. The pointers start as null, so a missing
        // field comes out as an empty string.
        const char *user = nullptr, *pass = nullptr;
        zinqMsg_GetStringEx(m, "user", &user, 0);
        zinqMsg_GetStringEx(m, "userpass", &pass, 0);
        // The texts are copied into the pair before the message is destroyed, so the result does
        // not depend on the message's memory.
        std::pair<std::string, std::string> out(user != nullptr ? user : "", pass != nullptr ? pass : "");
        zinqMsg_Destroy(m);
        return out;
    }
    // No record gives the same result as a record with empty fields, so callers can tell "no
    // administrator" but not why.
    return {};
}

// An administrator closes the change pages and the forms (401 with the realm) until the browser
// sends the credential; it survives a restart as a salted hash, never in the clear nor in the
// log; "Delete User" opens the pages again.
TEST(QzcacheWebLogin, AnAdministratorGuardsTheChangePages)
{
    TempDir dir;
    const std::string store = dir.file("cache.db");
    const std::string good = "Authorization: Basic " + basicAuth("admin", "s3cret") + "\r\n";
    // Differs from the good credential only in the case of the last letter, which shows that
    // passwords are compared case-sensitively.
    const std::string bad = "Authorization: Basic " + basicAuth("admin", "s3creT") + "\r\n";
    {
        // The block ends the first cache before the store is read and opened by the second, so
        // what follows rests on the file alone.
        WebCache web(store);
        ASSERT_TRUE(web.start()) << web.cache().log();
        Response added = web.post("/security-configure",
                                  formBody({{"user", "admin"}, {"pass1", "s3cret"}, {"pass2", "s3cret"}, {"type", "Add"}}),
                                  true);
        EXPECT_TRUE(added.has("Security Information Updated!")) << added.all;
        EXPECT_TRUE(added.has("]- Security Information</title>")) << added.all;
        EXPECT_EQ(web.cache().stop(), 0);
    }
    const auto [user, pass] = administratorRecord(store);
    EXPECT_EQ(user, "admin");
    // `rfind` with position 0 is a "starts with" test. `$6$` is the crypt prefix of a salted
    // SHA-512 hash.
    EXPECT_EQ(pass.rfind("$6$", 0), 0u) << pass;
    // The Basic credential is just base64 of user and password, so storing it would be as good as
    // storing the password itself.
    EXPECT_EQ(pass.find(basicAuth("admin", "s3cret")), std::string::npos);

    WebCache web(store);
    ASSERT_TRUE(web.start()) << web.cache().log();
    struct Case {
        const char *what;
        std::string path;
        bool post;
        std::string headers;
        int code;
    };
    // The main page and the images stay open, while viewing a message is guarded like the change
    // pages. The good credential is tried on both a page and a form, so the 401 rows cannot pass
    // merely because everything is refused.
    const Case kCases[] = {
        {"main without credential", "/index.html", false, "", 200},
        {"image without credential", "/images.blank_img", false, "", 200},
        {"state without credential", "/state", false, "", 401},
        {"state with another password", "/state", false, bad, 401},
        {"state with the credential", "/state", false, good, 200},
        {"sendmsg without credential", "/sendmsg?a", false, "", 401},
        {"a form without credential", "/add_subject", true, "", 401},
        {"a form with the credential", "/add_subject", true, good, 200},
    };
    for (const Case &c : kCases) {
        // The two open pages are asked for over HTTP and everything else over HTTPS, where the
        // change pages live.
        Response r = c.post ? web.post(c.path, formBody({{"Subject", "a.b"}, {"replace", "Replace"}}), true, c.headers)
                            : web.get(c.path, c.path != "/index.html" && c.path != "/images.blank_img", c.headers);
        EXPECT_EQ(r.code(), c.code) << c.what << "\n" << r.all;
        if (c.code == 401) {
            EXPECT_TRUE(r.has("Basic realm=\"Current Value Cache Administration\"")) << c.what << "\n" << r.head;
        }
    }
    // Deleting is itself a guarded form, so the credential is sent once more. The empty user and
    // passwords, refused when adding, are accepted with "Delete User".
    Response deleted = web.post("/security-configure",
                                formBody({{"user", ""}, {"pass1", ""}, {"pass2", ""}, {"type", "Delete User"}}),
                                true, good);
    EXPECT_TRUE(deleted.has("Security Information Updated!")) << deleted.all;
    EXPECT_EQ(web.get("/state", true).code(), 200);
    EXPECT_EQ(web.cache().stop(), 0);
    // Read after the stop, so it covers the whole second run, shutdown included. The stored hash
    // is searched for along with the password and the credential, as it must not be logged either.
    const std::string log = web.cache().log();
    for (const std::string &secret : {std::string("s3cret"), basicAuth("admin", "s3cret"), pass})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(administratorRecord(store).first, "");
}

// A record holding the credential itself (the older form) is hashed at start and written back;
// the credential still opens the pages.
TEST(QzcacheWebLogin, AClearCredentialIsHashedAtStart)
{
    TempDir dir;
    const std::string store = dir.file("cache.db");
    const std::string credential = basicAuth("root", "pw");
    {
        // The record is written straight into the store, since the security form would hash the
        // password. The block closes the store before the cache opens it.
        _zinqDr dr = nullptr;
        ASSERT_EQ(_zinqDr_Open(&dr, store.c_str(), ZINQDR_CREATE | ZINQDR_SYNC), ZINQ_OK);
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_AddStringEx(m, "user", "root", 0);
        zinqMsg_AddStringEx(m, "userpass", credential.c_str(), 0);
        const void *bytes = nullptr;
        zinq_u32 size = 0;
        zinqMsg_GetAsBytes(m, &bytes);
        zinqMsg_GetByteSize(m, &size);
        zinq_u64 id = 0;
        // 3 is the record type that `administratorRecord` looks for. The append comes before the
        // message is destroyed, because `bytes` was obtained from it.
        ASSERT_EQ(_zinqDr_Append(dr, &id, bytes, size, 3), ZINQ_OK);
        zinqMsg_Destroy(m);
        _zinqDr_Close(dr);
    }
    WebCache web(store);
    ASSERT_TRUE(web.start()) << web.cache().log();
    // The record must count as an administrator from the start: if hashing had dropped it, this
    // page would be open.
    EXPECT_EQ(web.get("/state", true).code(), 401);
    EXPECT_EQ(web.get("/state", true, "Authorization: Basic " + credential + "\r\n").code(), 200);
    EXPECT_EQ(web.cache().stop(), 0);
    // Checked in the file after the stop, which shows that the hash was written back and not just
    // held in memory.
    EXPECT_EQ(administratorRecord(store).second.rfind("$6$", 0), 0u);
    EXPECT_EQ(web.cache().log().find(credential), std::string::npos);
}

// ---- forms ----

// A form posted over plain HTTP is not applied (its fields would have crossed in clear), unless
// the cache serves HTTP only.
TEST(QzcacheWebForms, PlainHttpFormsAreAppliedOnlyWithHttpOnly)
{
    for (bool httpOnly : {false, true}) {
        TempDir dir;
        WebCache web(dir.file("cache.db"), httpOnly ? std::vector<std::string>{"-http-only"} : std::vector<std::string>{});
        ASSERT_TRUE(web.start()) << web.cache().log();
        Response r = web.post("/add_subject", formBody({{"Subject", "plain.x"}, {"replace", "Replace"}}), false);
        // The list is read on the scheme where it lives: HTTPS normally, HTTP when that is all
        // there is. Asking on the wrong one would return a refresh page with no subjects in it.
        Response list = web.get("/subjects", !httpOnly);
        if (httpOnly) {
            // An accepted form answers with a refresh to the list. With HTTP only, that refresh
            // must stay on HTTP.
            EXPECT_TRUE(r.has("CONTENT=\"0;URL=" + web.httpUrl() + "subjects\"")) << r.all;
            EXPECT_TRUE(list.has("plain.x")) << list.body;
        } else {
            EXPECT_TRUE(r.has("Error 404: File Not Found")) << r.all;
            // The refusal page alone would not prove that nothing was stored; the empty list does.
            EXPECT_TRUE(list.has("(no subjects)")) << list.body;
        }
        EXPECT_EQ(web.cache().stop(), 0);
    }
}

// The subjects form's refusals, merge and replace, and a removal that reports its first failure
// while removing every marked subject.
TEST_F(QzcacheWebPages, SubjectsAreAddedAndRemoved)
{
    struct Case {
        std::string subject, button, text;
    };
    const std::string subjectText = zinqStatus_GetText(ZINQ_INVALID_SUBJECT);
    // The button's name chooses the mode and its value is ignored, which is why "x" will do. The
    // last two rows are accepted and stay in the cache for the checks after the loop; `r.<b>` is a
    // valid subject that would be markup if written out raw.
    const Case kCases[] = {
        {"", "replace", "No&nbsp;subject&nbsp;entry"},
        {std::string(226, 'a'), "replace", "subject&nbsp;string&nbsp;too&nbsp;long"},
        {"a..b", "replace", "Invalid&nbsp;subject&nbsp;a..b"},
        {"m.*", "merge", "CONTENT=\"0;URL=" + web.httpsUrl() + "subjects\""},
        {"r.<b>", "replace", "CONTENT=\"0;URL=" + web.httpsUrl() + "subjects\""},
    };
    for (const Case &c : kCases) {
        Response r = web.post("/add_subject", formBody({{"Subject", c.subject}, {c.button, "x"}}), true);
        EXPECT_TRUE(r.has(c.text)) << c.subject << "\n" << r.all;
    }
    Response list = web.get("/subjects", true);
    EXPECT_TRUE(list.has(">m.*</a>")) << list.body;
    EXPECT_TRUE(list.has(">r.&lt;b&gt;</a>")) << list.body;
    EXPECT_FALSE(list.has("<b>")) << "outside text is encoded";
    // `%2A` is the escaped `*`, so this asks for `m.*`. Nothing has been published, hence the mode
    // is shown but no data.
    Response msg = web.get("/sendmsg?m.%2A", true);
    EXPECT_TRUE(msg.has("<td>merge</td>")) << msg.body;
    EXPECT_TRUE(msg.has("no data available")) << msg.body;

    // The invalid subject comes first on purpose: if removal stopped at the first failure, `m.*`
    // would still be listed.
    Response removed = web.post("/remove_subject",
                                formBody({{"remove", "x..y"}, {"remove", "m.*"}, {"request_type", "Remove Marked Items"}}),
                                true);
    EXPECT_TRUE(removed.has("Invalid&nbsp;subject&nbsp;x..y")) << removed.all;
    list = web.get("/subjects", true);
    EXPECT_FALSE(list.has(">m.*</a>")) << "every marked subject is removed\n" << list.body;
    // `r.<b>` was not marked, so it has to remain.
    EXPECT_TRUE(list.has(">r.&lt;b&gt;</a>")) << list.body;
}

// The fault-tolerance form: defaults shown while off, the default group shown empty, a weight
// out of range read as 10, and a heartbeat not below the activation interval refused.
TEST_F(QzcacheWebPages, FaultToleranceFormReadsAndRefuses)
{
    Response page = web.get("/fault_tolerance", true);
    EXPECT_TRUE(page.has("name=\"Weight\" value=\"10\"")) << page.body;
    EXPECT_TRUE(page.has("name=\"Heartbeat\" value=\"3.0\"")) << page.body;
    EXPECT_TRUE(page.has("name=\"Activation\" value=\"10.0\"")) << page.body;

    // Posts the form with fault tolerance switched on and with service, network and group left
    // blank, varying only the three numbers.
    auto post = [&](const std::string &weight, const std::string &hb, const std::string &act) {
        return web.post("/change_fault_tolerance",
                        formBody({{"Enable Fault Tolerance", "on"}, {"Service", ""}, {"Network", ""},
                                  {"Group", ""}, {"Weight", weight}, {"Heartbeat", hb}, {"Activation", act}}),
                        true);
    };
    // Heartbeat and activation are equal here, the closest case that must be refused: the
    // heartbeat has to be strictly smaller.
    Response refused = post("5", "10", "10");
    EXPECT_TRUE(refused.has(zinqStatus_GetText(ZINQ_INVALID_ARG))) << refused.all;
    // Still 10 and not the 5 just posted, so a refused form leaves the settings untouched.
    EXPECT_TRUE(web.get("/fault_tolerance", true).has("name=\"Weight\" value=\"10\""));

    // 70000 does not fit in 16 bits. Cut down it would appear as 4464, so the 10 expected below
    // shows that it was replaced and not truncated. The intervals 1 and 4 are valid and come back
    // with one decimal, as "1.0" and "4.0".
    Response accepted = post("70000", "1", "4");
    EXPECT_TRUE(accepted.has("Fault&nbsp;Tolerance&nbsp;Enabled")) << accepted.all;
    page = web.get("/fault_tolerance", true);
    for (const char *text : {"checked", "name=\"Group\" value=\"\"", "name=\"Weight\" value=\"10\"",
                             "name=\"Heartbeat\" value=\"1.0\"", "name=\"Activation\" value=\"4.0\""})
        EXPECT_TRUE(page.has(text)) << text << "\n" << page.body;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
