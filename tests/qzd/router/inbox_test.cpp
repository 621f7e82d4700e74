// Reply subjects across networks: what a router makes of a reply subject when data leaves its
// network, when it enters one, and which routed inboxes it refuses to read.
#include <gtest/gtest.h>

#include <string>

#include "qzd/router/inbox.h"

namespace ZINQ_TEST_UNIT {

namespace {

TEST(RoutedInbox, RepliesAreWrappedRehostedAndUnwrappedAtHome)
{
    const std::string requester = "_INBOX.0A000001.5.1";
    // Leaving network "NA" through the router at 0A000001.
    const std::string wrapped = qzrd::wrapReply("0A000001", "NA", requester);
    EXPECT_EQ(wrapped, "_INBOX.0A000001.ROUTED.1.NA._INBOX.0A000001.5.1");
    // Already routed: left alone; not an inbox: left alone.
    EXPECT_EQ(qzrd::wrapReply("0A000009", "NX", wrapped), wrapped);
    EXPECT_EQ(qzrd::wrapReply("0A000001", "NA", "plain.reply"), "plain.reply");
    // Entering network "NB" through the router at 0A000002: its host token.
    const std::string entering = qzrd::rewriteReply("0A000002", "NB", wrapped);
    EXPECT_EQ(entering, "_INBOX.0A000002.ROUTED.1.NA._INBOX.0A000001.5.1");
    // Arriving home: the requester's own subject.
    EXPECT_EQ(qzrd::rewriteReply("0A000001", "NA", entering), requester);
    // A network name of two tokens.
    const std::string two = qzrd::wrapReply("0A000001", "far.net", requester);
    EXPECT_EQ(two, "_INBOX.0A000001.ROUTED.2.far.net._INBOX.0A000001.5.1");
    EXPECT_EQ(qzrd::rewriteReply("0A000001", "far.net", two), requester);
    // Too long to wrap: forwarded unchanged.
    const std::string longReply = "_INBOX.0A000001." + std::string(230, 'x');
    EXPECT_EQ(qzrd::wrapReply("0A000001", "NA", longReply), longReply);
}

TEST(RoutedInbox, OnlyWellFormedRoutedInboxesAndValidRepliesAreRead)
{
    struct Case {
        const char *subject;
        bool routed;
        const char *destination;
        const char *reply;
    };
    const Case cases[] = {
        {"_INBOX.0A000002.ROUTED.1.NA._INBOX.0A000001.5.1", true, "NA", "_INBOX.0A000001.5.1"},
        {"_INBOX.0A000002.U1E61.ROUTED.1.NA._DIRECT.0A000001.x", true, "NA", "_DIRECT.0A000001.x"},
        {"_INBOX.0A000002.ROUTED.0.NA._INBOX.0A000001.5", false, "", ""},     // no network
        {"_INBOX.0A000002.ROUTED.x.NA._INBOX.0A000001.5", false, "", ""},     // no count
        {"_INBOX.0A000002.ROUTED.9.NA._INBOX.0A000001.5", false, "", ""},     // count too large
        {"_INBOX.0A000002.ROUTED.1000.NA._INBOX.0A000001.5", false, "", ""},  // 4 digits
        {"_INBOX.0A000002.ROUTED.1.NA", false, "", ""},                       // no reply
        {"_INBOX.0A000002.ROUTED.1..0A000001.OX.", false, "", ""},            // empty network
        {"_INBOX.0A000002.other.1.NA._INBOX.0A000001.5", false, "", ""},
        {"_DIRECT.0A000002.ROUTED.1.NA._INBOX.0A000001.5", false, "", ""},
    };
    for (const auto &c : cases) {
        std::string destination, reply;
        EXPECT_EQ(qzrd::parseRoutedInbox(c.subject, &destination, &reply), c.routed) << c.subject;
        if (!c.routed) continue;
        EXPECT_EQ(destination, c.destination) << c.subject;
        EXPECT_EQ(reply, c.reply) << c.subject;
    }
    // What a routed inbox unwraps to is used only when it is a reply subject.
    for (const char *bad : {"_INBOX.0A000001.*", "_INBOX.0A000001.>", "orders.new", "_INBOX..x.y",
                            "_INBOX.0A000001"})
        EXPECT_EQ(qzrd::rewriteReply("0A000001", "NA",
                                     std::string("_INBOX.0A000002.ROUTED.1.NA.") + bad),
                  "")
            << bad;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
