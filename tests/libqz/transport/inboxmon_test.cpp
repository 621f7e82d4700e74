// Inbox monitors: the parts of an inbox, a monitor that fires once and only for its own
// owner, and destroys of a handle that is no longer live.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "libqz/runtime/runtime_support.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::OpenLibrary;

// One inbox and what decoding it should give. host, session and port are compared only in rows
// that expect ZINQ_OK.
struct DecodeCase {
    const char *inbox;
    zinq_status status;
    const char *host;
    const char *session;
    zinq_u16 port;
};
// The session is the text between "_INBOX." and the last element, the host its first element. Only
// a 'U' element gives a port, read as hex: "U1F90" gives 0x1F90, while "P1F90" stays in the
// session and gives 0. "U10000" is refused because 0x10000 is one more than 16 bits can hold.
constexpr DecodeCase kDecodeCases[] = {
    {"_INBOX.0A000001.51A2B3C47.12", ZINQ_OK, "0A000001", "0A000001.51A2B3C47", 0},
    {"_INBOX.0A000001.U1F90.51A2B3C47.3", ZINQ_OK, "0A000001", "0A000001.U1F90.51A2B3C47", 0x1F90},
    {"_INBOX.0A000001.P1F90.51A2B3C47.3", ZINQ_OK, "0A000001", "0A000001.P1F90.51A2B3C47", 0},
    {"_INBOX.0A000001.U1F90.7", ZINQ_INVALID_SUBJECT, "", "", 0}, // no '.' after the port
    {"_INBOX.0A000001.UXYZ.gob.7", ZINQ_INVALID_SUBJECT, "", "", 0},
    {"_INBOX.0A000001.U.gob.7", ZINQ_INVALID_SUBJECT, "", "", 0},
    {"_INBOX.0A000001.U123456789012345678901.gob.7", ZINQ_INVALID_SUBJECT, "", "", 0},
    {"_INBOX.0A000001.U10000.gob.7", ZINQ_INVALID_SUBJECT, "", "", 0},
    {"_INBOX.7", ZINQ_INVALID_SUBJECT, "", "", 0},
    {"_INBOX..x.7", ZINQ_INVALID_SUBJECT, "", "", 0},
    {"_INBOXES.a.b.7", ZINQ_INVALID_SUBJECT, "", "", 0},
    {"a.b.c", ZINQ_INVALID_SUBJECT, "", "", 0},
    {"", ZINQ_INVALID_SUBJECT, "", "", 0},
};

TEST(InboxDecode, SplitsHostSessionAndPort)
{
    for (const auto &c : kDecodeCases) {
        char host[25] = "", session[200] = "";
        // Starts at a value no row expects, so a row with port 0 passes only if the call really
        // wrote the 0.
        zinq_u16 port = 99;
        EXPECT_EQ(zinqInbox_Decode(c.inbox, host, sizeof host, session, sizeof session, &port),
                  c.status)
            << c.inbox;
        if (c.status != ZINQ_OK) continue;
        EXPECT_STREQ(host, c.host) << c.inbox;
        EXPECT_STREQ(session, c.session) << c.inbox;
        EXPECT_EQ(port, c.port) << c.inbox;
    }
    EXPECT_EQ(zinqInbox_Decode(nullptr, nullptr, 0, nullptr, 0, nullptr), ZINQ_INVALID_ARG);
    // Parts that are not asked for need no buffer.
    EXPECT_EQ(zinqInbox_Decode("_INBOX.0A000001.U0001.g.7", nullptr, 0, nullptr, 0, nullptr),
              ZINQ_OK);
}

TEST(InboxDecode, ABufferOneByteShortIsLeftUntouched)
{
    const char *inbox = "_INBOX.0A000001.U1F90.51A2B3C47.3";
    char host[9];
    // A known fill, so that a write to even one byte shows in the comparison below.
    memset(host, 'x', sizeof host);
    char session[64] = "untouched";
    // "0A000001" needs 9 bytes with its NUL.
    EXPECT_EQ(zinqInbox_Decode(inbox, host, 8, session, sizeof session, nullptr), ZINQ_NO_MEMORY);
    EXPECT_EQ(std::string(host, sizeof host), std::string(sizeof host, 'x'));
    // The session buffer was large enough, yet it is untouched too: a host that does not fit stops
    // the call before the session is written.
    EXPECT_STREQ(session, "untouched");
    // The session has 8 + 1 + 5 + 1 + 9 = 24 characters, so 24 bytes leave no room for the NUL and
    // 25 are just enough.
    EXPECT_EQ(zinqInbox_Decode(inbox, host, 9, session, 24, nullptr), ZINQ_NO_MEMORY);
    EXPECT_STREQ(session, "untouched");
    EXPECT_EQ(zinqInbox_Decode(inbox, host, 9, session, 25, nullptr), ZINQ_OK);
    EXPECT_STREQ(host, "0A000001");
    EXPECT_STREQ(session, "0A000001.U1F90.51A2B3C47");
}

// Monitors in these tests report through the fixture's queue, so a firing shows only after drain.
// Advisories are made locally with advise; no daemon takes part.
class InboxMonitor : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    }
    void TearDown() override
    {
        // The queue goes while the library is still open.
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
        OpenLibrary::TearDown();
    }

    // An advisory as a daemon sends it, distributed on the intra-process transport.
    void advise(const std::string &name, const char *field, const char *value,
                zinq_u16 cid = 0)
    {
        // A failing ASSERT in this helper leaves only the helper; the calling test goes on.
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, ("_QZ.INFO.SYSTEM." + name).c_str()), ZINQ_OK);
        // A null field sends the advisory without a string field, as the HOST.STOP cases need.
        if (field != nullptr) {
            ASSERT_EQ(zinqMsg_AddStringEx(m, field, value, 0), ZINQ_OK);
        }
        // 0 means that the advisory carries no "cid" field at all, not a field with the value 0.
        if (cid != 0) {
            ASSERT_EQ(zinqMsg_AddU16Ex(m, "cid", cid, 0), ZINQ_OK);
        }
        ASSERT_EQ(zinqTransport_Distribute(ZINQ_ID_PROCESS_TRANSPORT, m), ZINQ_OK);
    }
    void drain()
    {
        while (zinqQueue_TimedDispatch(queue, 0) == ZINQ_OK) {
        }
    }

    zinqQueue queue = 0;
};

// Firings add 1 and completions add 100 to the same counter, so one number tells them apart: 100
// is one completion without a firing, 101 would be one of each.
void countFiring(zinqInboxMonitor, void *closure) { ++*static_cast<int *>(closure); }
void countCompletion(zinqInboxMonitor, void *closure) { *static_cast<int *>(closure) += 100; }

constexpr const char *kInbox = "_INBOX.0A000001.51A2B3C47.12";
// The session part of kInbox: the text without "_INBOX." and the final ".12". The two constants
// must be changed together.
constexpr const char *kSession = "0A000001.51A2B3C47";

TEST_F(InboxMonitor, FiresOnceForItsOwnSessionOnly)
{
    int fired = 0;
    zinqInboxMonitor m = nullptr;
    ASSERT_EQ(zinqInboxMonitor_Create(&m, queue, countFiring, ZINQ_ID_PROCESS_TRANSPORT, kInbox,
                                      &fired),
              ZINQ_OK);
    // Another session of the same host, another host's stop, another transport.
    advise("SESSION.STOP.0A000001", "id", "0A000001.99999", 0);
    advise("SESSION.STOP.0A000002", "id", kSession, 0);
    advise("UNREACHABLE.TRANSPORT.0A000001.99999", "tport", "0A000001.99999");
    drain();
    // Checked before the matching advisory is sent; otherwise a wrong firing could pass for the
    // right one.
    EXPECT_EQ(fired, 0);
    advise("SESSION.STOP.0A000001", "id", kSession);
    drain();
    EXPECT_EQ(fired, 1);
    // Each of these three would fire a fresh monitor on this inbox. This one has fired already, so
    // the count must stay at 1.
    advise("SESSION.STOP.0A000001", "id", kSession);
    advise("UNREACHABLE.TRANSPORT.0A000001.51A2B3C47", "tport", kSession);
    advise("HOST.STOP.0A000001", nullptr, nullptr);
    drain();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(zinqInboxMonitor_Destroy(m), ZINQ_OK);
}

TEST_F(InboxMonitor, EachAdvisoryFiresForItsOwner)
{
    struct Case {
        const char *inbox;
        const char *name;
        const char *field;
        const char *value;
        // The port of the daemon that stopped, or 0 to leave it out of the advisory.
        zinq_u16 cid;
        int fires;
    };
    // For an inbox without a 'U' port, HOST.STOP fires when it names no port and does not when it
    // names one. For "U1F90" the port must be the same: 0x1F90 fires, 0x1F91 does not.
    const Case cases[] = {
        {kInbox, "UNREACHABLE.TRANSPORT.0A000001.51A2B3C47", "tport", kSession, 0, 1},
        {kInbox, "HOST.STOP.0A000001", nullptr, nullptr, 0, 1},
        // A daemon of another port on that host stopped.
        {kInbox, "HOST.STOP.0A000001", nullptr, nullptr, 0x1F91, 0},
        {"_INBOX.0A000001.U1F90.gob.1", "HOST.STOP.0A000001", nullptr, nullptr, 0x1F90, 1},
        {"_INBOX.0A000001.U1F90.gob.1", "HOST.STOP.0A000001", nullptr, nullptr, 0x1F91, 0},
    };
    for (const auto &c : cases) {
        // Each case gets its own counter and monitor, since a monitor that has fired once would
        // stay silent in the next case.
        int fired = 0;
        zinqInboxMonitor m = nullptr;
        ASSERT_EQ(zinqInboxMonitor_Create(&m, queue, countFiring, ZINQ_ID_PROCESS_TRANSPORT,
                                          c.inbox, &fired),
                  ZINQ_OK);
        advise(c.name, c.field, c.value, c.cid);
        drain();
        EXPECT_EQ(fired, c.fires) << c.inbox << " " << c.name << " " << c.cid;
        // The monitor holds the address of fired, so it has to go before the counter leaves scope.
        EXPECT_EQ(zinqInboxMonitor_Destroy(m), ZINQ_OK);
    }
}

TEST_F(InboxMonitor, ASecondDestroyIsRefusedAndTheCompletionRunsOnce)
{
    int calls = 0;
    zinqInboxMonitor m = nullptr;
    ASSERT_EQ(zinqInboxMonitor_Create(&m, queue, countFiring, ZINQ_ID_PROCESS_TRANSPORT, kInbox,
                                      &calls),
              ZINQ_OK);
    EXPECT_EQ(zinqInboxMonitor_DestroyEx(m, countCompletion), ZINQ_OK);
    drain();
    // Exactly 100: the completion ran once and the monitor did not fire.
    EXPECT_EQ(calls, 100);
    // The record is gone: the handle is refused, nothing is read through it.
    EXPECT_EQ(zinqInboxMonitor_DestroyEx(m, countCompletion), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqInboxMonitor_Destroy(m), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqInboxMonitor_Destroy(nullptr), ZINQ_INVALID_ARG);
    drain();
    // The refused second DestroyEx was also given a completion; had it been run, the count would
    // be 200.
    EXPECT_EQ(calls, 100);
    // After the destroy the owner's end fires nothing.
    advise("SESSION.STOP.0A000001", "id", kSession);
    drain();
    // A firing after the destroy would make this 101.
    EXPECT_EQ(calls, 100);
}

TEST_F(InboxMonitor, CreationRefusesWhatIsNoInboxOrNoTransport)
{
    int fired = 0;
    zinqInboxMonitor m = nullptr;
    EXPECT_EQ(zinqInboxMonitor_Create(&m, queue, countFiring, ZINQ_ID_PROCESS_TRANSPORT, "a.b.c",
                                      &fired),
              ZINQ_INVALID_SUBJECT);
    // The inbox is valid here, so the refusal comes from the transport number alone.
    EXPECT_EQ(zinqInboxMonitor_Create(&m, queue, countFiring, 999999, kInbox, &fired),
              ZINQ_INVALID_TRANSPORT);
    // Neither refusal leaves a handle behind, so there is nothing to destroy.
    EXPECT_EQ(m, nullptr);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
