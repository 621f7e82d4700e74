// Helpers shared by the routing tests that run real routing daemons: a store written through the
// configuration operations, waiting for log lines, and the small files and results the tests
// trade with their child clients.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "libqz/store/recfile.h"
#include "qzd/router/config.h"
#include "qzd/router/protocol.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/netns.h"
#include "zinq/zinq.h"

namespace routerkit {

// Routers in network namespaces that hello every second and give a silent router of their
// local network up after 5 s.
class QuickRouters : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZINQ_NEEDS_NAMESPACES();
        setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1);
        setenv("ZINQ_QZRD_LOCAL_DOWN", "5", 1);
    }
    void TearDown() override
    {
        unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
        unsetenv("ZINQ_QZRD_LOCAL_DOWN");
    }
};

// A store written by the configuration operations, for a routing daemon of one host.
struct Store {
    zinqtest::TempDir dir;
    std::string path = dir.file("store");

    void configure(const std::function<void(qzrd::RoutingConfig &)> &ops)
    {
        chmod(dir.path().c_str(), 0777);
        _zinqDr dr = nullptr;
        ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), ZINQDR_CREATE), ZINQ_OK);
        qzrd::RoutingConfig c;
        c.store = dr;
        c.idle = true;
        ops(c);
        _zinqDr_Close(dr);
        chmod(path.c_str(), 0666);
    }
};

// The line a routing table shows for the route to `node`.
inline std::string nodeLineFor(const std::string &node, const std::string &hop, unsigned cost)
{
    char line[256];
    snprintf(line, sizeof line, "%30s: through %-30s:\tcost = %u.", node.c_str(), hop.c_str(), cost);
    return line;
}

inline bool logHas(zinqtest::Daemon &d, const std::string &text, double seconds = 20)
{
    return zinqtest::waitFor([&] { return d.log().find(text) != std::string::npos; }, seconds);
}

// A host's address as the routers write it in network names.
inline std::string hexOf(const zinqtest::Cluster &cluster, int host)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", cluster.addressValue(host));
    return hex;
}

inline bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

inline void touch(const std::string &path)
{
    if (FILE *f = fopen(path.c_str(), "w")) fclose(f);
}

// The values "<prefix><k>" a child client wrote, in order.
inline std::vector<zinq_u32> numbers(const zinqtest::ChildRun &child, const std::string &prefix = "n=")
{
    std::vector<zinq_u32> out;
    const std::string text = child.result();
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at += prefix.size())
        out.push_back(static_cast<zinq_u32>(strtoul(text.c_str() + at + prefix.size(), nullptr, 10)));
    return out;
}

// ---- in the child clients ----

// A child client's start: the library opened and a transport to this host's daemon on the
// network the test hands over in ZINQ_TEST_NETWORK.
inline void openChildTransport(const char *service, zinqTransport *transport)
{
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Create(transport, service, getenv("ZINQ_TEST_NETWORK"),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
}

// Sends ZINQ_TEST_COUNT messages "n" = 1, 2, ... on ZINQ_TEST_SUBJECT.
inline void publishNumbered(zinqTransport transport)
{
    const zinq_u32 count = static_cast<zinq_u32>(atoi(getenv("ZINQ_TEST_COUNT")));
    for (zinq_u32 n = 1; n <= count; ++n) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU32Ex(m, "n", n, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, getenv("ZINQ_TEST_SUBJECT")), ZINQ_OK);
        ASSERT_EQ(zinqTransport_Send(transport, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
}

// Three requests on "routed.q" with "n" 1 to 3, each answer's "n" written as a result line.
inline void requestNumbered(zinqTransport transport)
{
    for (zinq_u32 n = 1; n <= 3; ++n) {
        zinqMsg m = nullptr, reply = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU32Ex(m, "n", n, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "routed.q"), ZINQ_OK);
        ASSERT_EQ(zinqTransport_SendRequest(transport, m, &reply, 10), ZINQ_OK);
        zinq_u32 answer = 0;
        zinqMsg_GetU32Ex(reply, "n", &answer, 0);
        zinqtest::writeResult("n=" + std::to_string(answer));
        zinqMsg_Destroy(reply);
        zinqMsg_Destroy(m);
    }
}

// Dispatches the queue until the file ZINQ_TEST_STOP names exists.
inline void dispatchUntilStop(zinqQueue queue)
{
    const std::string stop = getenv("ZINQ_TEST_STOP");
    while (!exists(stop)) zinqQueue_TimedDispatch(queue, 0.05);
}

// Sends three hellos of a router "RX" on network "<ZINQ_TEST_HEX>/LAN" claiming the router
// address ZINQ_TEST_ADDRESS and a long uptime.
inline void sendForgedHellos(zinqTransport transport)
{
    qzrd::Hello h;
    h.name = "RX";
    h.inst = 1;
    h.prio = 10;
    h.lname = std::string(getenv("ZINQ_TEST_HEX")) + "/LAN";
    in_addr address{};
    inet_pton(AF_INET, getenv("ZINQ_TEST_ADDRESS"), &address);
    h.sid = address.s_addr;
    h.up = 1e9;
    zinqMsg m = nullptr;
    ASSERT_EQ(qzrd::buildHello(h, &m), ZINQ_OK);
    // The library keeps applications off "_QZ" subjects; the routers listen on this one too.
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "_QZRD.P"), ZINQ_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(zinqTransport_Send(transport, m), ZINQ_OK);
    zinqMsg_Destroy(m);
}

} // namespace routerkit
