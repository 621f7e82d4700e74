// Inbox subjects: listener rules, the point-to-point route of an inbox, the inbox text.
#include <gtest/gtest.h>

#include <cstring>

#include "libqz/transport/inbox.h"
#include "libqz/subject/subject.h"

namespace ZINQ_TEST_UNIT {

namespace {

// A subject in the library's byte form, which the inbox functions read, built from its text. ok is
// false when the conversion returns 0 or less, and bytes should not be used then.
struct Wire {
    explicit Wire(const char *text)
    {
        ok = _zinqSubject_InitFromString(bytes, sizeof bytes, text) > 0;
    }
    zinq_u8 bytes[256];
    bool ok;
};

// The prefix of the listener's own inboxes, with its closing dot. Inboxes that begin otherwise
// count as another's.
constexpr const char *kPrefix = "_INBOX.C0A8000A.P1D4C.5F0A1B.";

TEST(Inbox, ListenerRulesByTransportKind)
{
    struct Case {
        zinq_u32 kind;
        const char *subject;
        bool wildcardsAllowed;
        zinq_status status;
        // Says whether the subject is an inbox at all, whatever the status: refused inboxes such
        // as "_INBOX.X" still expect true.
        bool inbox;
    };
    // Kind 1 takes inboxes under its own prefix and the DAEMON and ROUTED forms. Kind 2 takes its
    // own prefix but refuses DAEMON. Kind 0 takes a single element after "_INBOX", so "_INBOX.12"
    // passes and "_INBOX.12.3" does not.
    constexpr Case kCases[] = {
        {1, "A.B", false, ZINQ_OK, false},
        {1, "_INBOX.C0A8000A.P1D4C.5F0A1B.7", false, ZINQ_OK, true},
        {1, "_INBOX.C0A8000A.P1D4C.5F0A1B.>", false, ZINQ_INVALID_SUBJECT, true},
        {1, "_INBOX.C0A8000A.P1D4C.5F0A1B.>", true, ZINQ_OK, true},
        {1, "_INBOX.0A000001.XY.1", false, ZINQ_INVALID_SUBJECT, true}, // another's
        {1, "_INBOX.X", false, ZINQ_INVALID_SUBJECT, true},             // too short
        {1, "_INBOX.host.DAEMON", false, ZINQ_OK, true},
        {1, "_INBOX.host.ROUTED.x", false, ZINQ_OK, true},
        {1, "_INBOX.host.x.ROUTED", false, ZINQ_OK, true},
        {1, "_INBOX.host.DAEMON.*", false, ZINQ_INVALID_SUBJECT, true},
        {0, "_INBOX.12", false, ZINQ_OK, true},
        {0, "_INBOX.12.3", false, ZINQ_INVALID_SUBJECT, true},
        {0, "_INBOX.*", false, ZINQ_INVALID_SUBJECT, true},
        {2, "_INBOX.C0A8000A.P1D4C.5F0A1B.7", false, ZINQ_OK, true},
        {2, "_INBOX.host.DAEMON", false, ZINQ_INVALID_SUBJECT, true},
    };
    for (const auto &c : kCases) {
        Wire w(c.subject);
        ASSERT_TRUE(w.ok) << c.subject;
        zinq_bool inbox = ZINQ_FALSE;
        EXPECT_EQ(_zinqInbox_CheckListener(c.kind, w.bytes, c.subject, kPrefix,
                                           c.wildcardsAllowed, &inbox),
                  c.status)
            << c.kind << " " << c.subject;
        EXPECT_EQ(inbox != 0, c.inbox) << c.subject;
    }
}

TEST(Inbox, PeerRouteOfPointToPointInboxes)
{
    struct Case {
        const char *subject;
        bool routed;
        zinq_u32 address;
        zinq_u16 port;
    };
    // The address is the second element read as hex, the port the hex digits after 'P' in either
    // case: "P1D4C" gives 0x1D4C, "Pabcd" gives 0xABCD. An empty or non-hex port, or a bad
    // address, means no route.
    constexpr Case kCases[] = {
        {"_INBOX.C0A8000A.P1D4C.5F0A1B.7", true, 0xC0A8000A, 0x1D4C},
        {"_INBOX.7F000001.Pabcd.G.1", true, 0x7F000001, 0xABCD},
        {"_INBOX.C0A8000A.U1D4C.5F0A1B.7", false, 0, 0}, // comm id form
        {"_INBOX.C0A8000A.5F0A1B.7", false, 0, 0},
        {"_INBOX.C0A8000A.P.7", false, 0, 0},
        {"_INBOX.C0A8000A.Pxyz.7", false, 0, 0},
        {"_INBOX.zz.P1D4C.7", false, 0, 0},
        {"A.C0A8000A.P1D4C.7", false, 0, 0},
    };
    for (const auto &c : kCases) {
        Wire w(c.subject);
        zinq_u32 a = 0;
        zinq_u16 p = 0;
        ASSERT_EQ(_zinqInbox_PeerOf(w.bytes, &a, &p) != 0, c.routed) << c.subject;
        // Without a route, the address and port have no expected value.
        if (!c.routed) continue;
        EXPECT_EQ(a, c.address) << c.subject;
        EXPECT_EQ(p, c.port) << c.subject;
    }
}

TEST(Inbox, FormatNeedsRoomForTheNul)
{
    char buf[64];
    // Filled with 'x' so that the string comparison passes only if the call writes the NUL itself.
    memset(buf, 'x', sizeof buf);
    const char *prefix = "_INBOX.";
    ASSERT_EQ(_zinqInbox_Format(buf, sizeof buf, prefix, 1), ZINQ_OK);
    EXPECT_STREQ(buf, "_INBOX.1");
    // The largest 64-bit number has 20 digits; with the 7 of the prefix and the NUL that makes 28
    // bytes.
    ASSERT_EQ(_zinqInbox_Format(buf, sizeof buf, prefix, 18446744073709551615ull), ZINQ_OK);
    EXPECT_STREQ(buf, "_INBOX.18446744073709551615");
    // Exactly as long as the text: no room for the NUL, and the buffer is left alone.
    char exact[8];
    // "_INBOX.1" has 8 characters and needs 9 bytes, one more than there are here.
    memset(exact, 'x', sizeof exact);
    EXPECT_EQ(_zinqInbox_Format(exact, sizeof exact, prefix, 1), ZINQ_INSUFFICIENT_BUFFER);
    EXPECT_EQ(exact[0], 'x');
}

} // namespace

} // namespace ZINQ_TEST_UNIT
