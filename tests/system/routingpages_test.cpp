// Two routing daemons configured only through their administration pages (raw HTTP form
// posts, as a browser sends them): a router each, a local network, a passive neighbor on one
// and an active one with accept-any on the other. The neighbor state pages then show the link,
// and the configuration pages list what was posted; the forms' refusals say why.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/daemon.h"
#include "support/ports.h"
#include "support/rawhttp.h"

namespace ZINQ_TEST_UNIT {

namespace {

std::string httpRequest(int port, const std::string &method, const std::string &path,
                        const std::string &form = "")
{
    zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(port)));
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n";
    if (method == "POST")
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n";
    client.send(request + "\r\n" + form);
    return client.response();
}

// A routing daemon with its web interface on plain HTTP, configured by nothing but its pages.
struct PagedRouter {
    zinqtest::TempDir dir;
    int web = zinqtest::unusedPort();
    std::unique_ptr<zinqtest::Daemon> daemon;

    PagedRouter()
    {
        chmod(dir.path().c_str(), 0777);
        zinqtest::DaemonOptions o;
        o.program = "qzrd";
        o.args = {"-store", dir.file("store"), "-http", "127.0.0.1:" + std::to_string(web), "-http-only",
                  "-log", "1"};
        daemon = std::make_unique<zinqtest::Daemon>(o);
    }
    std::string post(const std::string &path, const std::string &form) { return httpRequest(web, "POST", path, form); }
    std::string get(const std::string &path) { return httpRequest(web, "GET", path); }
};

TEST(RoutingPages, TwoRoutersConfiguredThroughTheirPagesLinkUp)
{
    setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1);
    PagedRouter r1, r2;
    r1.daemon->start();
    r2.daemon->start();
    ASSERT_TRUE(r1.daemon->waitReady()) << r1.daemon->log();
    ASSERT_TRUE(r2.daemon->waitReady()) << r2.daemon->log();
    const int p1 = zinqtest::unusedPort(), p2 = zinqtest::unusedPort(), p3 = zinqtest::unusedPort();

    auto redirected = [](const std::string &response) { return response.find("REFRESH") != std::string::npos; };
    EXPECT_TRUE(redirected(r1.post("/add_router", "router_name=R1&type=+Add+Router+"))) << r1.daemon->log();
    EXPECT_TRUE(redirected(r1.post("/add_local_network?R1", "network_name=lan&service=7577&network=&cost=2")));
    EXPECT_TRUE(redirected(r1.post("/add_neighbor?R1", "local_host_name=%3Clocal_host%3E&local_port=" +
                                                           std::to_string(p1) +
                                                           "&neighbor_name=R2&host_name=&remote_port=&cost=1&"
                                                           "conn_type=NORM&peer_certificate=&passive=Add")));
    EXPECT_TRUE(redirected(r2.post("/add_router", "router_name=R2&type=+Add+Router+")));
    EXPECT_TRUE(redirected(r2.post("/add_neighbor?R2", "local_host_name=&local_port=" + std::to_string(p2) +
                                                           "&neighbor_name=R1&host_name=127.0.0.1&remote_port=" +
                                                           std::to_string(p1) + "&cost=3&conn_type=NORM&active=Add")));
    EXPECT_TRUE(redirected(r2.post("/config_any_neighbor?R2", "any_neighbor=1&local_host_name=%3Clocal_host%3E&any_port=" +
                                                                  std::to_string(p3) + "&cost=4&conn_type=COMPR")));

    // The link comes up and each side's state page shows it.
    for (PagedRouter *r : {&r1, &r2}) {
        const char *peer = r == &r1 ? "R2" : "R1";
        const char *self = r == &r1 ? "R1" : "R2";
        std::string page;
        EXPECT_TRUE(zinqtest::waitFor([&] {
            page = r->get("/neighbors_state");
            return page.find(std::string(">") + peer + "<") != std::string::npos;
        }, 30)) << page << r->daemon->log();
        // The link's page (the state page also lists the local network's link): ports and cost
        // as configured; a link that is not there: server error.
        const std::string prefix = std::string("/router_connection_state?") + self + ":";
        std::string link;
        for (size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at + 1)) {
            link = r->get(page.substr(at, page.find('"', at) - at));
            if (link.find(std::string("<td>Neighbor</td><td>") + peer + "</td>") != std::string::npos) break;
        }
        EXPECT_NE(link.find("Neighbor&#32;Connection&#32;Statistics"), std::string::npos) << link;
        EXPECT_NE(link.find(r == &r1 ? "<td>Local port</td><td>" + std::to_string(p1)
                                     : "<td>Remote port</td><td>" + std::to_string(p1)),
                  std::string::npos)
            << link;
        EXPECT_NE(r->get(std::string("/router_connection_state?") + self + ":99").find("<b>Server error</b>"),
                  std::string::npos);
        EXPECT_NE(r->get("/router_connection_state?nobody:1").find("Error 404"), std::string::npos);
    }
    // What the configuration pages list.
    std::string routers = r2.get("/routers");
    EXPECT_NE(routers.find("<a href=\"/neighbors?R2:A\">&nbsp;&nbsp;2&nbsp;&nbsp;</a>"), std::string::npos) << routers;
    std::string neighbors = r2.get("/neighbors?R2:A");
    EXPECT_NE(neighbors.find("value=\"(Any)\""), std::string::npos) << neighbors;
    EXPECT_NE(neighbors.find("Compression&nbsp;=&nbsp;yes"), std::string::npos);
    EXPECT_NE(neighbors.find("<td>127.0.0.1</td><td>" + std::to_string(p1) + "</td><td>3"), std::string::npos) << neighbors;
    std::string locals = r1.get("/local_networks?R1");
    EXPECT_NE(locals.find("/subjects_exchange?R1:lan"), std::string::npos) << locals;
    EXPECT_NE(locals.find("<td>7577</td>"), std::string::npos) << locals;
    std::string localState = r1.get("/local_networks_state");
    EXPECT_NE(localState.find("<td>R1</td><td>lan</td><td>7577</td>"), std::string::npos) << localState;
    EXPECT_NE(r2.get("/local_networks_state").find("No local network"), std::string::npos);
    // Subject gating on the local network, then the XML document shows it all.
    r1.post("/add_subject?R1:lan", "router=R1&network=lan&subject=A.%3E&weight=20&type=+Import+");
    r1.post("/add_subject?R1:lan", "router=R1&network=lan&subject=B.*&weight=10&type=+Export+");
    // An import of weight 0 is refused, and nothing of it stored.
    const std::string zero = r1.post("/add_subject?R1:lan", "router=R1&network=lan&subject=Z.z&weight=0&type=+Import+");
    EXPECT_NE(zero.find("Subject&nbsp;import&nbsp;weight&nbsp;must&nbsp;be&nbsp;greater&nbsp;than&nbsp;0."),
              std::string::npos)
        << zero;
    std::string xml = r1.get("/xml_config");
    // The text area's blanks come encoded; the browser shows them as blanks.
    for (size_t at = xml.find("&#32;"); at != std::string::npos; at = xml.find("&#32;", at)) xml.replace(at, 5, " ");
    for (const char *shown : {"local-network name=&quot;lan&quot;", "import subject=&quot;A.&gt;&quot; weight=&quot;20&quot;",
                              "export subject=&quot;B.*&quot;", "neighbor-name=&quot;R2&quot;"}) {
        EXPECT_NE(xml.find(shown), std::string::npos) << shown << "\n" << xml;
    }
    EXPECT_EQ(xml.find("Z.z"), std::string::npos) << xml;

    // The forms' refusals.
    struct Case {
        std::string form;
        const char *says;
    } refusals[] = {
        {"local_port=7001&neighbor_name=R9&host_name=h&remote_port=65535&active=Add",
         "Adding&nbsp;an&nbsp;active&nbsp;neighbor&nbsp;requires&nbsp;a&nbsp;non-zero&nbsp;remote&nbsp;port."},
        {"local_port=7001&neighbor_name=R9&host_name=h&remote_port=7002&conn_type=SSL&peer_certificate=&active=Add",
         "To&nbsp;enable&nbsp;SSL,&nbsp;a&nbsp;valid&nbsp;peer&nbsp;certificate&nbsp;in&nbsp;PEM&nbsp;format&nbsp;must&nbsp;be&nbsp;supplied."},
        {"local_port=7001&neighbor_name=R9&remote_port=7002&conn_type=NORM&peer_certificate=x&passive=Add",
         "To&nbsp;enable&nbsp;SSL,&nbsp;you&nbsp;must&nbsp;check&nbsp;the&nbsp;SSL&nbsp;checkbox."},
        {"host_name=h&any=Add", "Adding&nbsp;a&nbsp;seek-any-name&nbsp;neighbor&nbsp;requires&nbsp;a&nbsp;non-zero&nbsp;remote&nbsp;port."},
    };
    for (const auto &c : refusals) {
        std::string page = r2.post("/add_neighbor?R2", c.form);
        EXPECT_NE(page.find(c.says), std::string::npos) << c.form << "\n" << page;
    }
    // Without a mode: not found; with a mode no form has: the server error.
    EXPECT_NE(r2.get("/neighbors?R2").find("Error 404: File Not Found"), std::string::npos);
    EXPECT_NE(r2.get("/neighbors?R2:X").find("<b>Server error</b>"), std::string::npos);
    EXPECT_EQ(r1.daemon->stop(), 0) << r1.daemon->log();
    EXPECT_EQ(r2.daemon->stop(), 0) << r2.daemon->log();
    unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
