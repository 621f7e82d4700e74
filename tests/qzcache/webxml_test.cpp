// qzcache's XML configuration page on a qzd: the export checked by xmllint against the built
// grammar and imported back without a change, and imports that move the state, the subjects,
// the fault tolerance and the administrator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "qzcache/webkit.h"
#include "zinq/zinq.h"

extern const char qz_dtd[];

namespace ZINQ_TEST_UNIT {

namespace {

using cachetest::basicAuth;
using cachetest::configure;
using cachetest::formBody;
using cachetest::Qzd;
using cachetest::Response;
using cachetest::shownDocument;
using cachetest::WebCache;
using zinqtest::TempDir;

// xmllint's verdict on the document against the built grammar, network off: its messages.
std::string xmllintErrors(const TempDir &dir, const std::string &doc)
{
    const std::string dtd = dir.file("qz.dtd"), file = dir.file("config.xml");
    FILE *f = fopen(dtd.c_str(), "w");
    fputs(qz_dtd, f);
    fclose(f);
    f = fopen(file.c_str(), "w");
    fputs(doc.c_str(), f);
    fclose(f);
    // The DOCTYPE's system id is never fetched (--nonet); only that notice is left out.
    const std::string command = "xmllint --nonet --noout --dtdvalid '" + dtd + "' '" + file +
                                "' 2>&1; echo status=$?";
    std::string out = zinqtest::tlsToolOutput(command);
    return out;
}

// The subjects the subjects page lists, in its order.
std::vector<std::string> listedSubjects(const Response &page)
{
    std::vector<std::string> out;
    static const std::regex kLine("name=\"remove\" value=\"([^\"]*)\"");
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), kLine), end; it != end; ++it)
        out.push_back(cachetest::htmlDecoded((*it)[1]));
    return out;
}

class QzcacheXml : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qzd.start());
        ASSERT_EQ(configure(store, {"-service", service, "-daemon", qzd.daemon()}), 0);
        web = std::make_unique<WebCache>(store);
        ASSERT_TRUE(web->start()) << web->cache().log();
    }
    void TearDown() override
    {
        if (web != nullptr) {
            EXPECT_EQ(web->cache().stop(), 0) << web->cache().log();
        }
    }
    // A document of the grammar around a qzcache-parameters element.
    std::string document(const std::string &inState, const std::string &outState,
                         const std::string &cache, const std::string &security = "") const
    {
        return "<?xml version=\"1.0\"?>\n<larkspire><configuration><security-parameters>" + security +
               "</security-parameters><qzcache-parameters in-state=\"" + inState + "\" out-state=\"" +
               outState + "\">" + cache + "</qzcache-parameters></configuration></larkspire>\n";
    }
    std::string connection() const
    {
        return "<connection-parameters service=\"" + service + "\" daemon=\"" + qzd.daemon() + "\"/>";
    }
    Response importDoc(const std::string &doc) const
    {
        return web->post("/xmlconfig_set", formBody({{"xml_config", doc}}), true, auth);
    }
    Response exported() const { return web->get("/xmlconfig", true, auth); }
    // The configured subjects, sorted (the page lists them in table order).
    std::vector<std::string> subjects() const
    {
        std::vector<std::string> out = listedSubjects(web->get("/subjects", true, auth));
        std::sort(out.begin(), out.end());
        return out;
    }
    bool running() const { return web->get("/index.html", false).has("<td>running<br></td>"); }

    Qzd qzd;
    TempDir dir;
    std::string service = std::to_string(zinqtest::unusedPort());
    std::string store = dir.file("cache.db");
    std::unique_ptr<WebCache> web;
    std::string auth;
};

// The export names the URL, the administrator with an empty password and the certificate
// without its key, validates against the grammar (the fault-tolerance service the member uses
// stands in for an empty one), and imported back while running it changes nothing.
TEST_F(QzcacheXml, TheExportValidatesAndImportsBackUnchanged)
{
    Response added = web->post("/security-configure",
                               formBody({{"user", "admin"}, {"pass1", "pw"}, {"pass2", "pw"}, {"type", "Add"}}), true);
    ASSERT_TRUE(added.has("Security Information Updated!")) << added.all;
    auth = "Authorization: Basic " + basicAuth("admin", "pw") + "\r\n";
    for (const auto &[subject, button] : {std::pair<std::string, std::string>{"a.*", "merge"}, {"b.c", "replace"}})
        web->post("/add_subject", formBody({{"Subject", subject}, {button, "x"}}), true, auth);
    web->post("/change_state", formBody({{"change", "x"}}), true, auth);
    ASSERT_TRUE(running()) << web->cache().log();
    Response ft = web->post("/change_fault_tolerance",
                            formBody({{"Enable Fault Tolerance", "on"}, {"Service", ""}, {"Network", ""},
                                      {"Group", "G1"}, {"Weight", "20"}, {"Heartbeat", "1"}, {"Activation", "5"}}),
                            true, auth);
    ASSERT_TRUE(ft.has("Fault&nbsp;Tolerance&nbsp;Enabled")) << ft.all;

    const std::string doc = shownDocument(exported());
    for (const std::string &text :
         {"<larkspire url=\"" + web->httpUrl() + "\">", std::string("<administrator username=\"admin\" password=\"\"/>"),
          std::string("-----BEGIN CERTIFICATE-----"), std::string("<use for=\"HTTPS\"/>"),
          std::string("in-state=\"running\" out-state=\"running\""),
          std::string("<fault-tolerance service=\"7504\" network=\"\" group=\"G1\" weight=\"20\" heartbeat=\"1.0\" activation=\"5.0\"/>"),
          "<connection-parameters service=\"" + service + "\" daemon=\"" + qzd.daemon() + "\"/>",
          std::string("<last-value-cache subject=\"a.*\" mode=\"merge\"/>"),
          std::string("<last-value-cache subject=\"b.c\" mode=\"replace\"/>")})
        EXPECT_NE(doc.find(text), std::string::npos) << text << "\n" << doc;
    EXPECT_EQ(doc.find("PRIVATE KEY"), std::string::npos);
    const std::string verdict = xmllintErrors(dir, doc);
    EXPECT_NE(verdict.find("status=0"), std::string::npos) << verdict;

    Response again = importDoc(doc);
    EXPECT_TRUE(again.has("- XML Configuration</title>")) << again.all;
    EXPECT_EQ(shownDocument(again), doc);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"a.*", "b.c"}));
    EXPECT_TRUE(running());
    EXPECT_EQ(web->get("/state", true).code(), 401) << "the administrator stays";
}

// Imports applied one after the other: the states, the subject difference, a fault-tolerance
// element without an attribute, and the administrator.
TEST_F(QzcacheXml, ImportsMoveStateSubjectsAndAdministrator)
{
    const std::string notFound = zinqStatus_GetText(ZINQ_NOT_FOUND);
    const std::string initFailure = zinqStatus_GetText(ZINQ_INIT_FAILURE);
    struct Case {
        const char *what;
        std::string doc;
        std::string answer;                 // a text of the answer
        bool running;
        std::vector<std::string> subjects;
    };
    const std::string admin = "<administrator username=\"admin\" password=\"pw\"/>";
    const Case kCases[] = {
        {"no subjects: cannot run", document("idle", "running", connection()),
         "Subjects&nbsp;must&nbsp;be&nbsp;configured&nbsp;before&nbsp;running&nbsp;qzcache", false, {}},
        {"idle to running with two subjects",
         document("idle", "running",
                  connection() + "<last-value-cache subject=\"a.b\" mode=\"replace\"/>"
                                 "<last-value-cache subject=\"c.*\" mode=\"merge\"/>"),
         "- XML Configuration</title>", true, {"a.b", "c.*"}},
        {"running: one kept, one removed, one added",
         document("running", "running",
                  connection() + "<last-value-cache subject=\"c.*\" mode=\"merge\"/>"
                                 "<last-value-cache subject=\"e.f\" mode=\"replace\"/>"),
         "- XML Configuration</title>", true, {"c.*", "e.f"}},
        {"running to idle", document("running", "idle", connection() + "<last-value-cache subject=\"e.f\" mode=\"replace\"/>"),
         "- XML Configuration</title>", false, {"e.f"}},
        {"a fault-tolerance element without weight",
         document("idle", "idle",
                  "<fault-tolerance service=\"7504\" network=\"\" group=\"G\" heartbeat=\"1.0\" activation=\"5.0\"/>" +
                      connection() + "<last-value-cache subject=\"e.f\" mode=\"replace\"/>"),
         notFound, false, {"e.f"}},
        {"a new administrator", document("idle", "idle", connection() + "<last-value-cache subject=\"e.f\" mode=\"replace\"/>", admin),
         "Security Information Updated!", false, {"e.f"}},
    };
    for (const Case &c : kCases) {
        Response r = importDoc(c.doc);
        if (c.what == std::string("a new administrator")) auth = "Authorization: Basic " + basicAuth("admin", "pw") + "\r\n";
        EXPECT_TRUE(r.has(c.answer)) << c.what << "\n" << r.all;
        EXPECT_EQ(running(), c.running) << c.what;
        EXPECT_EQ(subjects(), c.subjects) << c.what;
    }
    EXPECT_TRUE(importDoc(document("idle", "running", connection())).has(initFailure)) << "status 1";

    // A document without an administrator keeps it (it would otherwise open every page); an
    // empty name is no name of the grammar and changes nothing either.
    Response kept = importDoc(document("idle", "idle", connection() + "<last-value-cache subject=\"e.f\" mode=\"replace\"/>"));
    EXPECT_TRUE(kept.has("- XML Configuration</title>")) << kept.all;
    EXPECT_EQ(web->get("/state", true).code(), 401);
    Response empty = importDoc(document("idle", "idle", connection(), "<administrator username=\"\"/>"));
    EXPECT_TRUE(empty.has("username&nbsp;of&nbsp;administrator&nbsp;is&nbsp;not&nbsp;valid")) << empty.all;
    EXPECT_EQ(web->get("/state", true).code(), 401);
}

// Without a fault-tolerance element an import turns fault tolerance off, and so it stays after a
// restart.
TEST_F(QzcacheXml, AnImportWithoutFaultToleranceTurnsItOff)
{
    Response on = web->post("/change_fault_tolerance",
                            formBody({{"Enable Fault Tolerance", "on"}, {"Service", ""}, {"Network", ""},
                                      {"Group", ""}, {"Weight", "1"}, {"Heartbeat", "1"}, {"Activation", "5"}}),
                            true);
    ASSERT_TRUE(on.has("Fault&nbsp;Tolerance&nbsp;Enabled")) << on.all;
    EXPECT_TRUE(web->get("/index.html", false).has("<td>enabled</td>"));
    // Idle, the member has not filled in its service: the export names the one it will use.
    const std::string doc = shownDocument(exported());
    EXPECT_NE(doc.find("<fault-tolerance service=\"7504\""), std::string::npos) << doc;
    const std::string verdict = xmllintErrors(dir, doc);
    EXPECT_NE(verdict.find("status=0"), std::string::npos) << verdict;
    Response r = importDoc(document("idle", "idle", connection()));
    EXPECT_TRUE(r.has("- XML Configuration</title>")) << r.all;
    EXPECT_EQ(shownDocument(r).find("fault-tolerance"), std::string::npos) << shownDocument(r);
    EXPECT_EQ(web->cache().stop(), 0);
    web = std::make_unique<WebCache>(store);
    ASSERT_TRUE(web->start()) << web->cache().log();
    EXPECT_TRUE(web->get("/index.html", false).has("<td>not enabled</td>"));
}

// Subjects learned from traffic: the plus and minus of the list, the learned records sorted
// under the expanded pattern (or the one line past 1000), and the message page with its fields,
// each name, type and value as text, outside text encoded.
TEST_F(QzcacheXml, LearnedSubjectsAndTheirMessages)
{
    for (const char *subject : {"t.>", "n.>"})
        web->post("/add_subject", formBody({{"Subject", subject}, {"replace", "x"}}), true);
    web->post("/change_state", formBody({{"change", "x"}}), true);
    ASSERT_TRUE(running()) << web->cache().log();
    cachetest::Client client(service, qzd.daemon());
    ASSERT_TRUE(client.ok());
    client.publish("t.b", [](zinqMsg m) {
        zinqMsg_AddStringEx(m, "text", "<script>x</script>", 0);
        zinqMsg_AddI32Ex(m, "<i>", -7, 3);
        zinqMsg_AddF64Ex(m, "f", 1.5, 0);
        zinqMsg_AddBoolEx(m, "", ZINQ_TRUE, 0);
        const zinq_u8 bytes[] = {1, 2};
        zinqMsg_AddU8ArrayEx(m, "u8s", bytes, 2, 0);
        const char *texts[] = {"p", "q"};
        zinqMsg_AddStringArrayEx(m, "texts", texts, 2, 0);
    });
    client.publishText("t.a", "v", "1");
    for (int i = 0; i < 1001; i++) client.publishText("n." + std::to_string(i), "v", "x");
    // All 1001 learned: a snapshot of the pattern brings them all.
    ASSERT_TRUE(zinqtest::waitFor([&] {
        cachetest::Inbox &in = client.request("_SNAP.n.>");
        return zinqtest::waitFor([&] { return in.count() >= 1001; }, 3);
    }, 60));
    ASSERT_EQ(client.until("_SNAP.t.>", [](const std::vector<std::string> &t) { return t.size() == 2; }).size(), 2u);

    Response list = web->get("/subjects", true);
    EXPECT_TRUE(list.has("<a href=\"subjects?t.%3E\"><img src=\"/images.plus_img\"")) << list.body;
    Response open = web->get("/subjects?t.%3E", true);
    EXPECT_TRUE(open.has("<a href=\"subjects\"><img src=\"/images.minus_img\"")) << open.body;
    const size_t a = open.body.find(">t.a</a>"), b = open.body.find(">t.b</a>");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << open.body;
    Response many = web->get("/subjects?n.%3E", true);
    EXPECT_TRUE(many.has("Too many subjects for display (max. 1000)")) << many.body;
    EXPECT_FALSE(many.has(">n.7</a>"));

    Response msg = web->get("/sendmsg?t.b", true);
    struct Row {
        const char *name, *id, *type, *value;
    };
    constexpr Row kRows[] = {
        {"text", "0", "String", "&lt;script&gt;x&lt;/script&gt;"},
        {"&lt;i&gt;", "3", "I32", "-7"},
        {"f", "0", "F64", "1.5"},
        {"<!-- empty -->&nbsp;", "0", "Boolean", "true"},
        {"u8s", "0", "U8 Array", "[1&nbsp;2]"},
        {"texts", "0", "String Array", "[&quot;p&quot;&nbsp;&quot;q&quot;]"},
    };
    for (const Row &r : kRows) {
        const std::string row = std::string("<tr><td>") + r.name + "</td><td>" + r.id + "</td><td>" + r.type + "</td><td>" + r.value;
        EXPECT_TRUE(msg.has(row)) << row << "\n" << msg.body;
    }
    EXPECT_FALSE(msg.has("<script>"));
    EXPECT_TRUE(web->get("/sendmsg?nothing.here", true).has("Unable&nbsp;to&nbsp;determine&nbsp;subject-"));
}

} // namespace

namespace {

// What an import's subject difference does to a learned record, by the state the cache is in:
// running, the record stays with its message (only configured records go then); idle, it goes
// from the table and the repository. Its pattern is listed unchanged, so that the subjects page
// can expand it either way.
TEST_F(QzcacheXml, AnImportRemovesLearnedRecordsOnlyWhileIdle)
{
    struct Case {
        const char *state;
        bool kept;
    };
    constexpr Case kCases[] = {{"running", true}, {"idle", false}};
    for (const Case &c : kCases) {
        if (web != nullptr) {
            EXPECT_EQ(web->cache().stop(), 0) << web->cache().log();
        }
        web.reset();
        const std::string caseStore = dir.file(std::string(c.state) + ".db");
        ASSERT_EQ(configure(caseStore, {"-service", service, "-daemon", qzd.daemon(), "-add", "t.>", "replace",
                                        "-add", "gone.x", "merge"}),
                  0);
        web = std::make_unique<WebCache>(caseStore);
        ASSERT_TRUE(web->start()) << web->cache().log();
        ASSERT_TRUE(web->cache().await("qzcache running")) << web->cache().log();
        {
            cachetest::Client client(service, qzd.daemon());
            ASSERT_TRUE(client.ok());
            client.publishText("t.a", "v", "learned");
            ASSERT_EQ(client.until("_SNAP.t.>", [](const std::vector<std::string> &t) { return t.size() == 1; }),
                      std::vector<std::string>{"{v=\"learned\"}"})
                << c.state;
        }
        if (!c.kept) {
            web->post("/change_state", formBody({{"change", "x"}}), true);
            ASSERT_FALSE(running()) << web->cache().log();
        }
        ASSERT_TRUE(web->get("/subjects?t.%3E", true).has(">t.a</a>")) << c.state << ": learned before the import";

        // The pattern listed as it is, the other configured subject left out.
        Response r = importDoc(document(c.state, c.state,
                                        connection() + "<last-value-cache subject=\"t.>\" mode=\"replace\"/>"));
        EXPECT_TRUE(r.has("- XML Configuration</title>")) << c.state << "\n" << r.all;
        EXPECT_EQ(running(), c.kept) << c.state;
        EXPECT_EQ(subjects(), std::vector<std::string>{"t.>"}) << c.state;
        Response open = web->get("/subjects?t.%3E", true);
        EXPECT_EQ(open.has(">t.a</a>"), c.kept) << c.state << "\n" << open.body;

        // What the repository holds once the cache has closed it.
        ASSERT_EQ(web->cache().stop(), 0) << web->cache().log();
        const auto items = cachetest::readItems(caseStore);
        const cachetest::Item *learned = cachetest::itemOf(items, "t.a");
        EXPECT_EQ(learned != nullptr, c.kept) << c.state;
        if (learned != nullptr) {
            EXPECT_EQ(learned->configured, 0u);
            EXPECT_EQ(cachetest::textOf(learned->message), "{v=\"learned\"}");
        }
        EXPECT_EQ(cachetest::itemOf(items, "gone.x"), nullptr) << c.state;
        EXPECT_NE(cachetest::itemOf(items, "t.>"), nullptr) << c.state;
        web.reset();
    }
}

// Certificates imported through qzcache's own XML page: an index out of range and a purpose
// qzcache does not register are refused with their status, and HTTPS stays on its certificate;
// a certificate given with its key for slot 2 and bound to HTTPS is what a TLS client is then
// shown, what the certificate pages select, and what the export names without its key.
TEST_F(QzcacheXml, CertificatesImportedIntoTheCacheServeItsHttps)
{
    const cachetest::WebCertificate made("importedcert");
    ASSERT_TRUE(made.ok);
    const std::string &webCert = made.presented;
    const std::string own = zinqtest::presentedCertificate(web->https());
    ASSERT_NE(own.find("BEGIN CERTIFICATE"), std::string::npos);
    ASSERT_NE(own, webCert);
    std::string bundle;
    for (char ch : made.bundle) {
        if (ch == '<') bundle += "&lt;";
        else if (ch == '&') bundle += "&amp;";
        else bundle += ch;
    }
    auto certificate = [&](const std::string &index, const std::string &use) {
        return "<certificate index=\"" + index + "\" private-key-password=\"\"><PEM-data>" + bundle +
               "</PEM-data><use for=\"" + use + "\"/></certificate>";
    };
    const std::string cache = connection();
    struct Case {
        const char *what;
        std::string security, answer;
        bool served; // HTTPS presents the imported certificate afterwards
    };
    const Case kCases[] = {
        {"an index past the slots", certificate("5", "HTTPS"), "Invalid&nbsp;certificate&nbsp;index", false},
        {"a purpose qzcache does not have", certificate("2", "ROUTERS_TO_ROUTERS"),
         zinqStatus_GetText(ZINQ_NOT_FOUND), false},
        {"slot 2 for HTTPS", certificate("2", "HTTPS"), "- XML Configuration</title>", true},
    };
    for (const Case &c : kCases) {
        Response r = importDoc(document("idle", "idle", cache, c.security));
        EXPECT_TRUE(r.has(c.answer)) << c.what << "\n" << r.all;
        if (c.served) {
            EXPECT_TRUE(zinqtest::waitFor([&] { return zinqtest::presentedCertificate(web->https()) == webCert; }))
                << c.what;
        } else {
            EXPECT_EQ(zinqtest::presentedCertificate(web->https()), own) << c.what;
        }
    }
    Response pages = web->get("/certificates", true);
    EXPECT_TRUE(pages.has("<option selected value=\"1\">Certificate #2</option>")) << pages.body;
    const std::string doc = shownDocument(exported());
    const size_t slot = doc.find("<certificate index=\"2\"");
    ASSERT_NE(slot, std::string::npos) << doc;
    const std::string element = doc.substr(slot, doc.find("</certificate>", slot) - slot);
    const std::string firstLine = made.pem.substr(made.pem.find('\n') + 1, 64);
    EXPECT_NE(element.find(firstLine), std::string::npos) << element;
    EXPECT_NE(element.find("<use for=\"HTTPS\"/>"), std::string::npos) << element;
    EXPECT_EQ(doc.find("PRIVATE KEY"), std::string::npos) << doc;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
