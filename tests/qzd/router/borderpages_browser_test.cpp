// A border router's pages in headless Chromium, beside a plain router's: the routers page's one
// row with its buttons disabled and its border policy link, the border policy page (its refusals,
// its interface lists and its subjects), the local networks and subject gating of a border local
// network, and the state pages, which show the border instance's own rows and names where the
// connections and networks live in the interfaces' internal instances.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qzd/router/config.h"
#include "routerkit.h"
#include "support/browser.h"
#include "support/webdaemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

using routerkit::instance;
using routerkit::neighbor;
using routerkit::Router;
using zinqtest::waitFor;

class BorderPages : public ::testing::Test {
protected:
    void SetUp() override { setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1); }
    void TearDown() override { unsetenv("ZINQ_QZRD_HELLO_INTERVAL"); }
};

// Pages on plain HTTP, and the border router's names descriptive.
void describe(Router &r)
{
    r.web = zinqtest::unusedPort();
    zinqtest::DaemonOptions o;
    o.program = "qzrd";
    o.args = {"-store", r.store, "-log", "1", "-debug", "3", "-descriptive",
              "-http", "127.0.0.1:" + std::to_string(r.web), "-http-only"};
    r.daemon = std::make_unique<zinqtest::Daemon>(o);
}

// The text of the page a form post to a router's pages answers with: no markup, blanks plain.
std::string post(const Router &r, const std::string &page, const std::string &form)
{
    const std::string html = zinqtest::bodyOf(zinqtest::httpRequest(r.web, "POST", "/" + page, "", form));
    std::string text;
    for (size_t at = 0; at < html.size();) {
        if (html[at] == '<') {
            const size_t end = html.find('>', at);
            at = end == std::string::npos ? html.size() : end + 1;
        } else if (html.compare(at, 6, "&nbsp;") == 0 || html.compare(at, 5, "&#32;") == 0) {
            text += ' ';
            at += html[at + 1] == 'n' ? 6 : 5;
        } else {
            text += html[at++];
        }
    }
    return text;
}

TEST_F(BorderPages, ABorderRouterShowsItsOneInstanceItsPolicyAndItsInterfacesRows)
{
    Router ra, hub;
    ra.withPages();
    describe(hub);
    ra.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "RA");
        neighbor(c, "RA", "hub", hub, ra, 1);
    });
    hub.configure([&](qzrd::RoutingConfig &c) {
        char err[256];
        ASSERT_EQ(qzrd::addInstance(c, "hub", 1, err, sizeof err), ZINQ_OK) << err;
        neighbor(c, "hub", "RA", ra, hub, 1);
    });
    hub.daemon->start();
    ra.daemon->start();
    ASSERT_TRUE(hub.logHas(", i:/br:RA:hub")) << hub.daemon->log();

    zinqtest::Browser b;
    ASSERT_TRUE(b.ready()) << b.log();
    auto site = [](const Router &r) { return "http://127.0.0.1:" + std::to_string(r.web) + "/"; };
    auto text = [&] {
        return zinqtest::jsonStringAfter(b.script("return document.body.innerText.replace(/\\u00a0/g, ' ');"),
                                         "value");
    };
    auto count = [&](const std::string &selector) {
        return zinqtest::jsonStringAfter(
            b.script("return String(document.querySelectorAll(" + zinqtest::jsonString(selector) + ").length);"),
            "value");
    };
    auto fill = [&](const std::string &selector, const std::string &value) {
        b.script("document.querySelector(" + zinqtest::jsonString(selector) + ").value = " +
                 zinqtest::jsonString(value) + ";");
    };
    // The first cells of the table's data rows, where not empty.
    auto firstCells = [&] {
        return zinqtest::jsonStringAfter(
            b.script("return [...document.querySelectorAll('tr')]"
                     ".filter(r => r.cells.length > 1 && r.cells[0].tagName === 'TD')"
                     ".map(r => r.cells[0].innerText.trim()).filter(t => t !== '').join('|');"),
            "value");
    };

    // A plain router has no border policy.
    b.go(site(ra) + "border_config?RA");
    EXPECT_NE(text().find("Border routing is not enabled."), std::string::npos) << b.source();
    b.go(site(ra) + "routers");
    EXPECT_EQ(count("input[disabled]"), "0") << b.source();
    EXPECT_EQ(text().find("border policy"), std::string::npos);

    // The border router with one interface: its one row, nothing to add or remove, and a policy
    // that has no second interface to name yet.
    b.go(site(hub) + "routers");
    EXPECT_EQ(count("input[name=remove]"), "1") << b.source();
    EXPECT_EQ(count("input[disabled]"), "4") << b.source();
    EXPECT_NE(text().find("(border policy)"), std::string::npos) << b.source();
    EXPECT_EQ(count("a[href^='/border_config']"), "0");
    b.go(site(hub) + "border_config?hub");
    EXPECT_NE(text().find("Border Routing configuration requires at least two neighbors/local networks."),
              std::string::npos)
        << b.source();

    // A second neighbor and a local network, through their pages.
    b.go(site(hub) + "neighbors?hub:P");
    fill("input[name=local_port]", std::to_string(zinqtest::unusedPort()));
    fill("input[name=neighbor_name]", "RB");
    ASSERT_TRUE(b.clickAndLoad("input[name=passive]"));
    b.go(site(hub) + "local_networks?hub");
    fill("input[name=network_name]", "LAN");
    fill("input[name=service]", std::to_string(zinqtest::unusedPort()));
    fill("input[name=network]", "127.0.0.1");
    ASSERT_TRUE(b.clickAndLoad("form[action^='/add_local_network'] input[type=submit]"));
    ASSERT_TRUE(hub.logHas(", i:/br:LAN:hub")) << hub.daemon->log();
    // The local network is the border instance's, its subjects gated there.
    EXPECT_EQ(count("a[href='/subjects_exchange?hub:LAN']"), "1") << b.source();
    ASSERT_TRUE(b.clickAndLoad("a[href='/subjects_exchange?hub:LAN']"));
    fill("input[name=subject]", "gated.>");
    ASSERT_TRUE(b.clickAndLoad("input[name=type][value=' Import ']"));
    EXPECT_EQ(count("input[name=import][value='gated.>']"), "1") << b.source();

    b.go(site(hub) + "routers");
    EXPECT_NE(text().find("border policy"), std::string::npos);
    EXPECT_EQ(text().find("(border policy)"), std::string::npos) << b.source();
    ASSERT_TRUE(b.clickAndLoad("a[href='/border_config?hub']"));
    EXPECT_NE(b.title().find("Border Selection"), std::string::npos) << b.title();
    // Every interface a policy can name, on both sides; the first two chosen.
    for (const char *select : {"exporter", "importer"}) {
        EXPECT_EQ(zinqtest::jsonStringAfter(
                      b.script(std::string("return [...document.querySelectorAll('select[name=") + select +
                               "] option')].map(o => o.value).join('|');"),
                      "value"),
                  "RA|RB|LAN");
    }
    EXPECT_EQ(zinqtest::jsonStringAfter(b.script("return document.querySelector('select[name=exporter]').value;"),
                                        "value"),
              "RA");
    EXPECT_EQ(zinqtest::jsonStringAfter(b.script("return document.querySelector('select[name=importer]').value;"),
                                        "value"),
              "RB");
    // The subjects allowed from the exporter to the importer, "*" marking a local-only one: the
    // inbox rule RB got both ways when it was added.
    auto subjects = [&] {
        return zinqtest::jsonStringAfter(
            b.script("return [...document.querySelectorAll('input[name=remove_subject]')].map(i => i.value + "
                     "(i.closest('tr').querySelector('input[disabled]').checked ? '*' : '')).join('|');"),
            "value");
    };
    auto choose = [&](const char *exporter, const char *importer) {
        b.script(std::string("document.querySelector('select[name=exporter]').value = '") + exporter +
                 "'; document.querySelector('select[name=importer]').value = '" + importer + "';");
        return b.clickAndLoad("input[name=show]");
    };
    EXPECT_EQ(subjects(), "_INBOX.>") << b.source();
    fill("input[name=add_subject]", "x.>");
    b.script("document.querySelector('input[name=local_only]').checked = true;");
    ASSERT_TRUE(b.clickAndLoad("input[name=add]"));
    EXPECT_EQ(subjects(), "_INBOX.>|x.>*") << b.source();
    EXPECT_TRUE(hub.logHas("Allow forwarding of data on subject 'x.>' from 'RA' to 'RB', if it has not crossed a "
                           "border yet."))
        << hub.daemon->log();
    fill("input[name=add_subject]", "y.*");
    ASSERT_TRUE(b.clickAndLoad("input[name=add]"));
    EXPECT_EQ(subjects(), "_INBOX.>|x.>*|y.*") << b.source();
    b.screenshot("border-policy");
    // Show keeps what was chosen: the other way only the inbox rule goes.
    ASSERT_TRUE(choose("RB", "RA"));
    EXPECT_EQ(zinqtest::jsonStringAfter(b.script("return document.querySelector('select[name=exporter]').value + '>' + "
                                                 "document.querySelector('select[name=importer]').value;"),
                                        "value"),
              "RB>RA");
    EXPECT_EQ(subjects(), "_INBOX.>") << b.source();

    // Posted forms that name nothing of this router, say one thing twice, or remove a subject that
    // is no rule beside one that is, change nothing.
    const size_t added = hub.count("Allow forwarding"), removed = hub.count("No longer allow");
    const std::string notFound = std::string("Configuration Error: ") + zinqStatus_GetText(ZINQ_NOT_FOUND);
    const std::string badSubject = std::string("Configuration Error: ") + zinqStatus_GetText(ZINQ_INVALID_SUBJECT);
    struct Refusal {
        std::string form;
        std::string says;
    } refusals[] = {
        {"exporter=nowhere&importer=RB&show=Show", "Attempting to configure policy for unknown interface 'nowhere'."},
        {"exporter=RA&importer=RA%20&add_subject=z&add=Add",
         "Attempting to configure policy for unknown interface 'RA '."},
        {"exporter=RA&importer=RA&add_subject=z&add=Add", "'From' and 'To' must be different."},
        {"exporter=RA&exporter=RB&importer=LAN&show=Show", "The field 'exporter' was posted more than once."},
        {"exporter=RA&importer=RB&add_subject=a&add_subject=b&add=Add",
         "The field 'add_subject' was posted more than once."},
        {"exporter=RA&importer=RB&add_subject=a..b&add=Add", badSubject},
        {"exporter=RA&importer=RB&add_subject=" + std::string(1000, 'a') + "&add=Add", badSubject},
        {"exporter=RA&importer=RB&add_subject=x.%3E&add=Add", "Configuration Error: " + std::string(zinqStatus_GetText(ZINQ_ALREADY_EXISTS))},
        {"exporter=RA&importer=RB&remove_subject=y.*&remove_subject=nope.%3E&remove=Remove", notFound},
        {"exporter=RA&importer=RB&remove_subject=y.*&remove_subject=&remove=Remove",
         "Configuration Error: " + std::string(zinqStatus_GetText(ZINQ_CORRUPT_MSG))},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.form.substr(0, 100));
        const std::string page = post(hub, "border_config?hub", r.form);
        EXPECT_NE(page.find(r.says), std::string::npos) << page.substr(0, 2000);
    }
    EXPECT_EQ(hub.count("Allow forwarding"), added) << hub.daemon->log();
    EXPECT_EQ(hub.count("No longer allow"), removed) << hub.daemon->log();

    // Removed: one, then the rest, until none is allowed.
    ASSERT_TRUE(choose("RA", "RB"));
    EXPECT_EQ(subjects(), "_INBOX.>|x.>*|y.*") << b.source();
    b.script("document.querySelector('input[name=remove_subject][value=\"x.>\"]').checked = true;");
    ASSERT_TRUE(b.clickAndLoad("input[name=remove]"));
    EXPECT_EQ(subjects(), "_INBOX.>|y.*") << b.source();
    EXPECT_TRUE(hub.logHas("No longer allow forwarding of data on subject 'x.>' from 'RA' to 'RB'."));
    b.script("document.querySelectorAll('input[name=remove_subject]').forEach(i => i.checked = true);");
    ASSERT_TRUE(b.clickAndLoad("input[name=remove]"));
    EXPECT_EQ(subjects(), "") << b.source();
    EXPECT_NE(text().find("No allowed subjects"), std::string::npos) << b.source();
    // The other direction keeps its own.
    ASSERT_TRUE(choose("RB", "RA"));
    EXPECT_EQ(subjects(), "_INBOX.>") << b.source();

    // State: the neighbor connected in its interface's internal instance is the border
    // instance's row, which its statistics page opens.
    b.go(site(hub) + "neighbors_state");
    EXPECT_TRUE(waitFor([&] {
        b.go(site(hub) + "neighbors_state");
        return count("a[href='/router_connection_state?hub:1']") == "1";
    }, 30)) << b.source();
    EXPECT_EQ(firstCells(), "hub") << b.source();
    ASSERT_TRUE(b.clickAndLoad("a[href='/router_connection_state?hub:1']"));
    EXPECT_NE(b.title().find("Neighbor Connection Statistics"), std::string::npos) << b.source();
    EXPECT_NE(text().find("RA"), std::string::npos);
    ASSERT_TRUE(b.clickAndLoad("form[action='/reset_router_connection_state?hub:1'] input[type=submit]"));
    EXPECT_NE(b.title().find("Neighbor Connection Statistics"), std::string::npos) << b.source();
    // A row that is no interface is not found.
    for (const char *page : {"router_connection_state?hub:7", "reset_router_connection_state?hub:7"})
        EXPECT_NE(zinqtest::bodyOf(zinqtest::httpGet(hub.web, std::string("/") + page)).find("Error 404"),
                  std::string::npos)
            << page;
    // The local networks: the border local network under the border instance with what it was
    // configured with; the internal instances' own links to the border router are not shown.
    b.go(site(hub) + "local_networks_state");
    EXPECT_EQ(firstCells(), "hub") << b.source();
    EXPECT_EQ(zinqtest::jsonStringAfter(
                  b.script("return [...document.querySelectorAll('tr')]"
                           ".filter(r => r.cells.length > 3 && r.cells[0].tagName === 'TD')"
                           ".map(r => r.cells[1].innerText.trim() + '/' + r.cells[3].innerText.trim()).join('|');"),
                  "value"),
              "LAN/127.0.0.1")
        << b.source();
    b.screenshot("border-local-networks-state");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
