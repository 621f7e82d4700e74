// The daemon's web interface through raw HTTP against the real qzd: the interface follows
// the -http options, and the general information page shows the daemon a client is
// connected to.
#include <gtest/gtest.h>

#include <string>

#include "support/daemon.h"
#include "support/ports.h"
#include "support/rawhttp.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::httpGet;

TEST(DaemonWeb, TheInformationPageShowsTheDaemonAClientUses)
{
    const int web = zinqtest::unusedPort();
    zinqtest::DaemonOptions options;
    options.args = {"-http", "127.0.0.1:" + std::to_string(web)};
    zinqtest::Daemon qzd(options);
    qzd.start();
    ASSERT_TRUE(qzd.waitReady()) << qzd.err() << qzd.log();
    ASSERT_TRUE(zinqtest::waitFor([&] {
        return qzd.log().find("Http interface - http://") != std::string::npos;
    })) << qzd.log();

    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport transport = 0;
    const std::string daemon = "tcp:" + std::to_string(qzd.port());
    ASSERT_EQ(zinqTransport_Create(&transport, std::to_string(zinqtest::unusedPort()).c_str(),
                                   nullptr, daemon.c_str()),
              ZINQ_OK);

    std::string page = httpGet(web, "/");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(page.find("<title>QLX/QZ [qzd-"), std::string::npos) << page;
    EXPECT_NE(page.find("General&#32;Information</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("Communications Daemon"), std::string::npos);
    EXPECT_NE(page.find("<td>" + std::to_string(qzd.port()) + "</td>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<td>" + std::to_string(qzd.pid()) + "</td>"), std::string::npos)
        << page;
    // The body ends in the page text's terminating zero byte.
    EXPECT_EQ(page.back(), '\0');

    std::string missing = httpGet(web, "/no_such_page");
    EXPECT_NE(missing.find("Error 404: File Not Found"), std::string::npos) << missing;
    std::string css = httpGet(web, "/stylesheet.css");
    EXPECT_NE(css.find("Content-Type: text/css\r\n"), std::string::npos) << css;

    zinqTransport_Destroy(transport);
    zinq_Close();
    EXPECT_EQ(qzd.stop(), 0) << qzd.log();
}

// What the options leave of the interface: -no-http none, the daemon runs. The plain daemon
// has no HTTPS, so -https-only leaves nothing to listen on: creating the interface fails, and
// like any listener failure that ends the start-up; the two -only flags together conflict and
// end it the same way.
TEST(DaemonWeb, TheOptionsDecideWhetherThereIsAnInterface)
{
    struct Case {
        std::vector<std::string> args;
        bool runs;
        const char *logLine; // what the log must hold
    };
    const Case cases[] = {
        {{"-no-http"}, true, nullptr},
        {{"-https-only"}, false, "Unable to create http/https admin interface: 3 (Invalid argument)"},
        {{"-http-only", "-https-only"}, false,
         "Conflict: -http-only and -https-only are mutually exclusive."},
    };
    for (const auto &c : cases) {
        const int web = zinqtest::unusedPort();
        zinqtest::DaemonOptions options;
        options.args = c.args;
        options.args.push_back("-http");
        options.args.push_back("127.0.0.1:" + std::to_string(web));
        zinqtest::Daemon qzd(options);
        qzd.start();
        if (c.runs) {
            ASSERT_TRUE(qzd.waitReady()) << c.args[0] << "\n" << qzd.err() << qzd.log();
        } else {
            EXPECT_NE(qzd.wait(), 0) << c.args[0];
            EXPECT_NE(qzd.log().find(c.logLine), std::string::npos) << c.args[0] << qzd.log();
            EXPECT_NE(qzd.err().find("startup aborted"), std::string::npos) << qzd.err();
        }
        EXPECT_EQ(qzd.log().find("Http interface - "), std::string::npos) << qzd.log();
        zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(web)));
        EXPECT_FALSE(client.connected()) << c.args[0];
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
