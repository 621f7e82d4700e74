// The client-daemon link's pure parts: daemon parameters, version records, the point-to-point
// port of a service parameter, session names and the init reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libqz/transport/link.h"
#include "support/msgtest.h"

namespace ZINQ_TEST_UNIT {

namespace {

using msgtest::Msg;

// The form, autoSpawn, guilding, address and port columns count only when status is ZINQ_OK; rows
// that expect an error carry fillers there. The port is written in host order and converted when
// compared.
struct DaemonCase {
    const char *param;
    zinq_status status;
    _zinqLinkForm form;
    bool autoSpawn;
    zinq_u32 guilding;
    const char *address; // dotted, "0.0.0.0" for none
    int port;
};

constexpr DaemonCase kDaemonCases[] = {
    {nullptr, ZINQ_OK, ZINQ_LINK_FORM_BARE, true, 0, "0.0.0.0", 7500},
    {"", ZINQ_OK, ZINQ_LINK_FORM_BARE, true, 0, "0.0.0.0", 7500},
    {"7600", ZINQ_OK, ZINQ_LINK_FORM_BARE, true, 0, "0.0.0.0", 7600},
    {":7600", ZINQ_OK, ZINQ_LINK_FORM_BARE, true, 0, "0.0.0.0", 7600},
    {"tcp:7500", ZINQ_OK, ZINQ_LINK_FORM_TCP, true, 0, "0.0.0.0", 7500},
    {"ssl:7500", ZINQ_OK, ZINQ_LINK_FORM_TCP, true, ZINQ_LINK_GUILDING_SSL, "0.0.0.0", 7500},
    {"ipc:7500", ZINQ_OK, ZINQ_LINK_FORM_LOCAL, true, 0, "0.0.0.0", 7500},
    // Any host forbids starting a daemon; a bare form with a host becomes TCP.
    {"127.0.0.1:7500", ZINQ_OK, ZINQ_LINK_FORM_TCP, false, 0, "127.0.0.1", 7500},
    {"10.1.2.3:7500", ZINQ_OK, ZINQ_LINK_FORM_TCP, false, 0, "10.1.2.3", 7500},
    {"tcp:10.1.2.3:7500", ZINQ_OK, ZINQ_LINK_FORM_TCP, false, 0, "10.1.2.3", 7500},
    {"ipc:127.0.0.1:7500", ZINQ_OK, ZINQ_LINK_FORM_LOCAL, false, 0, "127.0.0.1", 7500},
    {"ipc:10.1.2.3:7500", ZINQ_INVALID_ARG, ZINQ_LINK_FORM_BARE, false, 0, "0.0.0.0", 0},
    {"-listen", ZINQ_NOT_PERMITTED, ZINQ_LINK_FORM_BARE, false, 0, "0.0.0.0", 0},
    {"tcp:10.1.2.3:no-such-service", ZINQ_INVALID_ARG, ZINQ_LINK_FORM_BARE, false, 0, "0.0.0.0",
     0},
};

TEST(Link, DecodesDaemonParameters)
{
    for (const auto &c : kDaemonCases) {
        const char *name = c.param != nullptr ? c.param : "<NULL>";
        // Zeroed afresh for each row, so a field the decoder leaves alone cannot pass on the
        // strength of the row before.
        _zinqLinkTargetRec t{};
        ASSERT_EQ(_zinqLink_DecodeDaemon(c.param, &t), c.status) << name;
        if (c.status != ZINQ_OK) continue;
        EXPECT_EQ(t.form, c.form) << name;
        EXPECT_EQ(t.autoSpawn != 0, c.autoSpawn) << name;
        EXPECT_EQ(t.guilding, c.guilding) << name;
        EXPECT_EQ(t.address, inet_addr(c.address)) << name;
        EXPECT_EQ(t.port, htons(static_cast<zinq_u16>(c.port))) << name;
    }
}

TEST(Link, MapsLocalListenSpecifications)
{
    struct Case {
        const char *spec;
        bool local;
    };
    constexpr Case kCases[] = {
        {"7500", true},          {"ipc:7500", true},  {"ipc:abc9", true}, {"10.1.2.3:7500", true},
        {"ipc:", true},          {"tcp:7500", false}, {"ssl:7500", false}, {"75-00", false},
        {"ipc:a.b", false},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(_zinqLink_MapLocalPort(c.spec) != 0, c.local) << c.spec;
}

TEST(Link, VersionRecordIsThreeBigEndianWords)
{
    _zinqLnkVersionRec r;
    _zinqLink_FillVersion(&r, ZINQ_LINK_VERSION, ZINQ_LINK_FLAG_NO_HOST);
    // Compared as raw bytes, so the result does not depend on the host's byte order: a zero word,
    // then version 4, then the flag word 1.
    const zinq_u8 expected[12] = {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(&r, expected, sizeof expected), 0);
    // 2 and 5 lie just outside the accepted range of 3 to 4; 0x04000000 is 4 with its bytes
    // reversed, so a version written in the wrong order is refused too.
    for (zinq_u32 v : {0u, 2u, 5u, 0x04000000u}) {
        _zinqLink_FillVersion(&r, v, 0);
        EXPECT_FALSE(_zinqLink_ClientTakesVersion(&r)) << v;
    }
    for (zinq_u32 v : {3u, 4u}) {
        _zinqLink_FillVersion(&r, v, 0);
        EXPECT_TRUE(_zinqLink_ClientTakesVersion(&r)) << v;
    }
}

TEST(Link, PeeringPortOfServiceParameter)
{
    struct Case {
        const char *service;
        zinq_status status;
        bool wanted;
        int port;
    };
    // The colon alone asks for the engine, and port 0 leaves the choice open. Text after a second
    // colon is ignored, an empty service before the first is accepted, and a port equal to the
    // service's own is refused.
    constexpr Case kCases[] = {
        {nullptr, ZINQ_OK, false, 0},
        {"7500", ZINQ_OK, false, 0},
        {"7500:", ZINQ_OK, true, 0},      // ephemeral
        {"7500:7600", ZINQ_OK, true, 7600},
        {"7500:7600:x", ZINQ_OK, true, 7600},
        {":7600", ZINQ_OK, true, 7600},
        {"7500:7500", ZINQ_NOT_PERMITTED, false, 0},
        {"7500:no-such-udp-service", ZINQ_SERVICE_NOT_FOUND, false, 0},
    };
    for (const auto &c : kCases) {
        const char *name = c.service != nullptr ? c.service : "<NULL>";
        // Both outputs start at values that a row without an engine must not end with, so "7500"
        // passes only if the call itself writes false and 0.
        zinq_bool wanted = ZINQ_TRUE;
        zinq_ipport16 port = 1;
        ASSERT_EQ(_zinqLink_PeeringPort(c.service, &wanted, &port), c.status) << name;
        if (c.status != ZINQ_OK) continue;
        EXPECT_EQ(wanted != 0, c.wanted) << name;
        EXPECT_EQ(ntohs(port), c.port) << name;
    }
}

TEST(Link, SessionNameForms)
{
    const zinq_ipaddr32 addr = inet_addr("192.168.0.10");
    char name[ZINQ_SESSION_NAME_SIZE];
    _zinqLink_FormSessionName(name, sizeof name, addr, 0x1D4C, 0x0101, "ABC");
    EXPECT_STREQ(name, "C0A8000A.P1D4C.ABC");
    _zinqLink_FormSessionName(name, sizeof name, addr, 0, 0x0101, "ABC");
    EXPECT_STREQ(name, "C0A8000A.U0101.ABC");
    _zinqLink_FormSessionName(name, sizeof name, addr, 0, 0, "ABC");
    EXPECT_STREQ(name, "C0A8000A.ABC");
    // Never more than 63 characters.
    const std::string longGob(100, 'F');
    _zinqLink_FormSessionName(name, sizeof name, addr, 7, 0, longGob.c_str());
    EXPECT_EQ(strlen(name), 63u);

    char gob[ZINQ_GOB_SIZE];
    // Written out in full, these values need 8 + 10 + 8 = 26 hex digits. The gob stops at 24, so
    // the third value, 7FFFFFFF, loses its last two digits.
    _zinqLink_MakeGob(gob, sizeof gob, 0xFFFFFFFFu, 0xFFFFFFFFFFull, 0x7FFFFFFF);
    EXPECT_EQ(strlen(gob), 24u);
    EXPECT_EQ(std::string(gob), std::string("FFFFFFFFFFFFFFFFFF7FFFFF"));
}

// An init reply as the daemon sends it: an envelope whose "data" holds the answer.
zinqMsg makeReply(const char *mtype, void (*fill)(zinqMsg data))
{
    zinqMsg data = nullptr, reply = nullptr;
    EXPECT_EQ(zinqMsg_Create(&data), ZINQ_OK);
    fill(data);
    EXPECT_EQ(zinqMsg_Create(&reply), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddStringEx(reply, "mtype", mtype, 0), ZINQ_OK);
    // Differs on purpose from the "gob" inside "data", so a reader that picks the envelope's value
    // is caught.
    EXPECT_EQ(zinqMsg_AddStringEx(reply, "gob", "OUTER", 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddMsgEx(reply, "data", data, 0), ZINQ_OK);
    zinqMsg_Destroy(data);
    return reply;
}

// Addresses, ports and "cid" go in already in network order, the order in which the reader's
// record is compared.
void fullAnswer(zinqMsg d)
{
    zinqMsg_AddIPAddr32Ex(d, "ipaddr", inet_addr("10.0.0.7"), 0);
    zinqMsg_AddIPPort16Ex(d, "ipport", htons(7500), 0);
    zinqMsg_AddI32Ex(d, "vmaj", 8, 0);
    zinqMsg_AddI32Ex(d, "vmin", 4, 0);
    zinqMsg_AddI32Ex(d, "vupd", 5, 0);
    zinqMsg_AddStringEx(d, "gob", "5F0A1B", 0);
    zinqMsg_AddIPPort16Ex(d, "cid", htons(0x2222), 0);
    zinqMsg_AddStringEx(d, "dtyp", "vux", 0);
}

TEST(Link, ReadsInitReply)
{
    Msg reply(makeReply("R", fullAnswer));
    _zinqLinkReplyRec r{};
    // Starts true so that an accepted reply has to clear it.
    zinq_bool refusal = ZINQ_TRUE;
    ASSERT_EQ(_zinqLink_ReadReply(reply, &r, &refusal), ZINQ_OK);
    EXPECT_FALSE(refusal);
    EXPECT_EQ(r.ipAddress, inet_addr("10.0.0.7"));
    EXPECT_EQ(r.ipPort, htons(7500));
    EXPECT_EQ(r.commId, htons(0x2222));
    EXPECT_EQ(r.versionMajor, 8u);
    EXPECT_EQ(r.versionMinor, 4u);
    EXPECT_EQ(r.versionUpdate, 5u);
    EXPECT_STREQ(r.gob, "5F0A1B"); // the inner value replaces the outer
    EXPECT_TRUE(r.isAppliance);
}

TEST(Link, RefusesBadInitReplies)
{
    // The refusal column separates a daemon that said no from a reply that is merely unusable;
    // both return an error status.
    struct Case {
        const char *what;
        const char *mtype;
        void (*fill)(zinqMsg);
        zinq_status status;
        bool refusal;
    };
    // Each row has one thing wrong. "not R" carries the complete answer, so only its mtype can
    // fail it, and the last two rows each supply just the field that the other lacks.
    const Case kCases[] = {
        {"not R", "D", fullAnswer, ZINQ_INIT_FAILURE, false},
        {"refused", "R", [](zinqMsg d) { zinqMsg_AddI32Ex(d, "error", ZINQ_NOT_PERMITTED, 0); },
         ZINQ_NOT_PERMITTED, true},
        // A refusal that names no status is still a refusal.
        {"refusal 0", "R", [](zinqMsg d) { zinqMsg_AddI32Ex(d, "error", 0, 0); },
         ZINQ_INIT_FAILURE, true},
        {"no ipaddr", "R", [](zinqMsg d) { zinqMsg_AddIPPort16Ex(d, "ipport", 1, 0); },
         ZINQ_NETWORK_NOT_FOUND, false},
        {"no ipport", "R", [](zinqMsg d) { zinqMsg_AddIPAddr32Ex(d, "ipaddr", 1, 0); },
         ZINQ_SERVICE_NOT_FOUND, false},
    };
    for (const auto &c : kCases) {
        Msg reply(makeReply(c.mtype, c.fill));
        _zinqLinkReplyRec r{};
        // Starts false, the opposite of what the two "error" rows expect, so the call must set it
        // for them.
        zinq_bool refusal = ZINQ_FALSE;
        EXPECT_EQ(_zinqLink_ReadReply(reply, &r, &refusal), c.status) << c.what;
        EXPECT_EQ(refusal != 0, c.refusal) << c.what;
    }
    // A reply without "data".
    Msg bare;
    // With the right mtype but no "data" there is no answer to read, which ends in the general
    // init failure and not in a missing-field status.
    zinqMsg_AddStringEx(bare, "mtype", "R", 0);
    _zinqLinkReplyRec r{};
    zinq_bool refusal = ZINQ_FALSE;
    EXPECT_EQ(_zinqLink_ReadReply(bare, &r, &refusal), ZINQ_INIT_FAILURE);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
