// The daemon manager's maps on the pages of a daemon under -qzdm, the daemon and our manager in
// the test process: the service maps with their subjects and clients, one map's entries from
// the lowest rank up and its two default lines, the port map, a client's own subscriptions and
// the heading of a mapped group's list; in headless Chromium as the other pages are.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <regex>
#include <string>

#include "libqz/transport/transport.h"
#include "qzd/clients/indaemon.h"
#include "qzd/core/features.h"
#include "qzd/distribution/client.h"
#include "qzd/web/web.h"
#include "support/browser.h"
#include "support/child.h"
#include "support/qzdmdaemon.h"
#include "support/rawhttp.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::expectChildPasses;
using zinqtest::waitFor;

std::string page(int port, const std::string &path, const std::string &form = "")
{
    zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(port)));
    std::string text = (form.empty() ? "GET " : "POST ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!form.empty())
        text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n";
    client.send(text + "\r\n" + form);
    return client.response();
}

void ignore(zinqEvent, zinqMsg, void *) {}

TEST(MapPages, ShowTheManagersMaps)
{
    expectChildPasses("MapPagesChild.Maps");
}

TEST(MapPagesChild, Maps)
{
    ZINQ_CHILD_ONLY();
    gQzdFeatures.http = &kQzdWebOps;
    const int web = zinqtest::unusedPort();
    zinqtest::ManagedQzd run;
    ASSERT_TRUE(run.start("manager-1", {"-http", "127.0.0.1:" + std::to_string(web)}));
    zinqtest::QzdmMap map;
    map.port = static_cast<zinq_u16>(zinqtest::unusedPort());
    map.defaultListen = "239.5.0.1";
    map.systemListen = "239.5.0.2";
    map.entries = {{"c.>", "239.5.0.3", "", 3}, {"a.>", "239.5.0.4", "239.5.0.6", 1}, {"b.>", "239.5.0.5", "", 2}};
    const unsigned requested = static_cast<unsigned>(zinqtest::unusedPort());
    ASSERT_TRUE(run.makeReady({map}, 1, {std::to_string(requested) + ":" + std::to_string(map.port)}));

    // A client of the mapped service with three subscriptions, one on each kind of group.
    zinqTransport client = 0;
    ASSERT_EQ(_qzd_CreateInDaemonTransport(&client, std::to_string(map.port).c_str(), "127.0.0.1"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_SetDescription(client, "mapped <app>"), ZINQ_OK);
    zinqEvent listeners[3] = {};
    const char *subjects[3] = {"a.one", "b.two", "x.y"};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(zinqEvent_CreateListener(&listeners[i], ZINQ_ID_DEFAULT_QUEUE, ignore, client, subjects[i], nullptr),
                  ZINQ_OK);
    qzdClientRec *record = _qzdClient_GetTransportClient(client);
    ASSERT_NE(record, nullptr);
    const zinq_u32 id = record->clientId;
    _qzdClient_Release(record);
    const std::string port = std::to_string(map.port);

    // The service maps: the port links its detail; the three subjects are counted.
    std::string maps;
    EXPECT_TRUE(waitFor([&] {
        maps = page(web, "/subjectmaps");
        return std::regex_search(maps, std::regex("<td>[3-9]</td><td>1</td></tr>"));
    })) << maps;
    EXPECT_NE(maps.find("<a href=/subjectmap_detail?" + port + ">" + port + "</a>"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("Not Managed"), std::string::npos);

    // One map: the entries from rank 1 up, then the defaults; a second group after ';'.
    const std::string detail = page(web, "/subjectmap_detail?" + port);
    const size_t a = detail.find("a.&gt;"), b = detail.find("b.&gt;"), c = detail.find("c.&gt;"),
                 user = detail.find("<i>Default User Groups</i>"), system = detail.find("<i>Default System Groups</i>");
    ASSERT_NE(a, std::string::npos) << detail;
    EXPECT_TRUE(a < b && b < c && c < user && user < system) << detail;
    EXPECT_NE(detail.find("<a href=/group_detail?" + port + ":239.5.0.4>239.5.0.4</a>;<a href=/group_detail?" +
                          port + ":239.5.0.6>239.5.0.6</a>"),
              std::string::npos)
        << detail;
    EXPECT_NE(detail.find("<a href=/clients?" + port + ">clients:</a>"), std::string::npos) << detail;
    EXPECT_NE(page(web, "/subjectmap_detail?1").find("Not&#32;Found</title>"), std::string::npos);

    // The port map: the requested port, the effective one linking its map.
    const std::string portmap = page(web, "/portmap");
    EXPECT_NE(portmap.find("<td>" + std::to_string(requested) + "</td><td><a href=/subjectmap_detail?" + port + ">"),
              std::string::npos)
        << portmap;
    EXPECT_EQ(portmap.find("disabled"), std::string::npos) << portmap;

    // The client's own subscriptions, every one numbered; its description encoded.
    const std::string own = page(web, "/subs?" + port + ":" + std::to_string(id));
    EXPECT_NE(own.find("<b>All</b> subcriptions are for client "), std::string::npos) << own;
    EXPECT_NE(own.find("[client mapped&#32;&lt;app&gt;]"), std::string::npos) << own;
    for (const char *s : subjects) EXPECT_NE(own.find(std::string("&nbsp;") + s + "<br>"), std::string::npos) << s;
    // A mapped group's list names the group it shows.
    const std::string group = page(web, "/subs?" + port + ":0:239.5.0.4");
    EXPECT_NE(group.find("[service " + port + " MC 239.5.0.4]"), std::string::npos) << group;
    EXPECT_NE(group.find("a.one"), std::string::npos) << group;

    zinqtest::Browser browser;
    ASSERT_TRUE(browser.ready()) << browser.log();
    const std::string site = "http://127.0.0.1:" + std::to_string(web) + "/";
    auto text = [&] {
        return zinqtest::jsonStringAfter(
            browser.script("return document.body.innerText.replace(/\\u00a0/g, ' ');"), "value");
    };
    browser.go(site + "index.html");
    ASSERT_TRUE(browser.clickAndLoad("a[href='/subjectmaps']")) << browser.source();
    EXPECT_NE(browser.title().find("Service Maps"), std::string::npos) << browser.title();
    browser.screenshot("qzd-service-maps");
    ASSERT_TRUE(browser.clickAndLoad("a[href^='/subjectmap_detail']")) << browser.source();
    EXPECT_NE(text().find("Default System Groups"), std::string::npos) << browser.source();
    browser.screenshot("qzd-subject-map");
    browser.go(site + "portmap");
    EXPECT_NE(text().find(std::to_string(requested)), std::string::npos) << browser.source();
    browser.screenshot("qzd-port-maps");

    for (zinqEvent e : listeners) zinqEvent_DestroyEx(e, nullptr);
    zinqTransport_Destroy(client);
    run.end();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
