// Where internal traffic taken from the border queue goes by its subject, which router protocol
// kinds a zone's other internal instances hear, and how link records are renamed as they cross
// between a zone and the border router's internal instances.
#include <gtest/gtest.h>

#include <string>

#include "qzd/router/borderdispatch.h"
#include "routerkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd::border;

struct TargetCase {
    const char *subject;
    QueuedTarget target;
};

TEST(BorderDispatch, QueuedMessagesGoWhereTheirSubjectSays)
{
    constexpr TargetCase kCases[] = {
        // Border protocol and transit traffic: every inbox.
        {"_INBOX.7F000001.ROUTED.1.br:R:east._INBOX.1.BPROTO", QueuedTarget::BorderProtocol},
        {"_INBOX.1.BROUTED.1.zone.x", QueuedTarget::BorderProtocol},
        {"_INBOX", QueuedTarget::BorderProtocol},
        // The router protocol of the internal network, both forms.
        {"_QZ.QZRD.P", QueuedTarget::RelayProtocol},
        {"_QZRD.P", QueuedTarget::RelayProtocol},
        {"_QZ.QZRD.P.x", QueuedTarget::RelayProtocol},
        {"_QZ.QZRD.PP", QueuedTarget::None},
        {"_QZ.QZRD.D.x", QueuedTarget::None},
        {"_QZRD.PP", QueuedTarget::None},
        {"_QZRD", QueuedTarget::None},
        // Border data subjects never come back to the data path.
        {"_QZRD.BD.1.0.1", QueuedTarget::None},
        // Listen advisories: more than five tokens, START or STOP.
        {"_QZ.INFO.SYSTEM.LISTEN.START.a", QueuedTarget::ListenStart},
        {"_QZ.INFO.SYSTEM.LISTEN.STOP.a.b", QueuedTarget::ListenStop},
        {"_QZ.INFO.SYSTEM.LISTEN.START", QueuedTarget::None},
        {"_QZ.INFO.SYSTEM.LISTEN.PAUSE.a", QueuedTarget::None},
        {"_QZ.INFO.SYSTEM.HOST.START.a", QueuedTarget::None},
        // "_QZ" with fewer than three tokens, and everything else: data.
        {"_QZ.INFO", QueuedTarget::BorderData},
        {"_QZ", QueuedTarget::BorderData},
        {"orders.eu.new", QueuedTarget::BorderData},
        {"_INBOXES.x", QueuedTarget::BorderData},
        {"_qz.QZRD.P", QueuedTarget::BorderData},
        // No subject: an empty token anywhere.
        {"", QueuedTarget::Invalid},
        {"a..b", QueuedTarget::Invalid},
        {".a", QueuedTarget::Invalid},
        {"_QZ.QZRD.P.", QueuedTarget::Invalid},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(queuedTargetName(queuedTarget(c.subject)), std::string(queuedTargetName(c.target))) << c.subject;
}

// A message that a router older than 7.3 gets once per subject carries the application subject
// as "sub0": the queue works with that subject, and the message leaves without the field.
TEST(BorderDispatch, ASecondSubjectOfAnOlderRouterIsTheOneDispatched)
{
    struct Case {
        const char *subject, *sub0, *taken, *after;
        QueuedTarget target;
    };
    const Case cases[] = {
        {"_QZRD.BD.1.1.0", "orders.new", "orders.new", "orders.new", QueuedTarget::BorderData},
        {"_QZRD.BD.1.1.0", "_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7", "_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7",
         "_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7", QueuedTarget::BorderProtocol},
        {"_QZRD.BD.1.1.0", "", "", "_QZRD.BD.1.1.0", QueuedTarget::None},
    };
    for (const auto &c : cases) {
        routerkit::RoutedData d(c.subject, "R", 7);
        d.sub0 = c.sub0;
        zinqMsg m = routerkit::routedData(d);
        ASSERT_NE(m, nullptr);
        std::string taken = "?";
        ASSERT_EQ(takeSub0(m, &taken), ZINQ_OK) << c.sub0;
        EXPECT_EQ(taken, c.taken);
        const char *subject = nullptr;
        ASSERT_EQ(zinqMsg_GetSendSubject(m, &subject), ZINQ_OK);
        EXPECT_STREQ(subject, c.after);
        EXPECT_EQ(queuedTargetName(queuedTarget(subject)), std::string(queuedTargetName(c.target))) << c.sub0;
        zinqMsg whole = nullptr;
        ASSERT_EQ(zinqMsg_GetEnvelope(m, &whole), ZINQ_OK);
        EXPECT_EQ(routerkit::envelopeSubject(whole, "sub0"), "") << c.sub0;
        zinq_u32 n = 0;
        EXPECT_EQ(zinqMsg_GetU32Ex(m, "n", &n, 0), ZINQ_OK);
        EXPECT_EQ(n, 7u);
        zinqMsg_Destroy(whole);
        zinqMsg_Destroy(m);
    }
}

TEST(BorderDispatch, TheZonesOtherInstancesHearRoutingButNoHellos)
{
    const std::pair<const char *, RelayKind> cases[] = {
        {"links", RelayKind::AsHeard}, {"psrc", RelayKind::AsHeard},     {"tlst", RelayKind::AsHeard},
        {"sreq", RelayKind::AsHeard},  {"f_id", RelayKind::AsHeard},     {"f_x", RelayKind::AsHeard},
        {"lsub", RelayKind::Subscription}, {"lcan", RelayKind::Subscription}, {"hello", RelayKind::None},
        {"rsub", RelayKind::None},     {"rcan", RelayKind::None},        {"", RelayKind::None},
        {"f", RelayKind::None},        {"linksx", RelayKind::None},
    };
    for (const auto &[rtype, kind] : cases)
        EXPECT_EQ(static_cast<int>(relayKind(rtype)), static_cast<int>(kind)) << rtype;
}

// The border router "hub" with interfaces RA1 and RA2 (of one zone or two) and RB; J is the
// instance of RA1.
LinkView viewOf(const char *self, const char *first)
{
    LinkView v;
    v.router = "hub";
    v.self = self;
    v.first = first;
    v.instances = {{"f:RA1:hub", "i:/br:RA1:hub", "RA1"},
                   {"f:RA2:hub", "i:/br:RA2:hub", "RA2"},
                   {"f:RB:hub", "i:/br:RB:hub", "RB"}};
    return v;
}

struct LinkCase {
    const char *what;
    const char *start, *end;
    const char *first;          // first instance of J's zone
    const char *start2, *end2;  // as renamed
    bool kept;                  // incoming only
};

TEST(BorderLinks, RecordsComingInAreKeptApartByTheInstanceTheyBelongTo)
{
    const LinkCase cases[] = {
        {"ours: our own network", "hub", "i:/br:RA1:hub", "f:RA1:hub", "hub", "i:/br:RA1:hub", true},
        {"ours: our neighbor", "RA1", "hub", "f:RA1:hub", "RA1", "hub", true},
        {"the other instance's network", "hub", "i:/br:RA2:hub", "f:RA1:hub", "f:RA2:hub", "i:/br:RA2:hub", true},
        {"from the other instance's network", "i:/br:RA2:hub", "hub", "f:RA1:hub", "i:/br:RA2:hub", "f:RA2:hub", true},
        {"the other instance's neighbor", "hub", "RA2", "f:RA1:hub", "f:RA2:hub", "RA2", true},
        {"its neighbor's link to it", "RA2", "hub", "f:RA1:hub", "RA2", "f:RA2:hub", true},
        {"a third zone's interface", "hub", "RB", "f:RA1:hub", "f:RB:hub", "RB", true},
        {"of no instance, we are first", "hub", "Rx", "f:RA1:hub", "hub", "Rx", true},
        {"of no instance, another is first", "hub", "Rx", "f:RA2:hub", "hub", "Rx", false},
        {"ours as renamed, come back", "f:RA1:hub", "i:/br:RA2:hub", "f:RA1:hub", "hub", "i:/br:RA2:hub", true},
        {"to us as renamed, come back", "i:/br:RA2:hub", "f:RA1:hub", "f:RA1:hub", "i:/br:RA2:hub", "hub", true},
        {"our table name to no network", "f:RA1:hub", "RA2", "f:RA1:hub", "f:RA1:hub", "RA2", true},
        {"zone routers only", "RA1", "RA2", "f:RA1:hub", "RA1", "RA2", true},
        {"hub to hub", "hub", "hub", "f:RA2:hub", "hub", "hub", true},
    };
    for (const auto &c : cases) {
        std::string start = c.start, end = c.end;
        EXPECT_EQ(translateIncomingLink(viewOf("f:RA1:hub", c.first), &start, &end), c.kept) << c.what;
        EXPECT_EQ(start, c.start2) << c.what;
        EXPECT_EQ(end, c.end2) << c.what;
    }
}

TEST(BorderLinks, RecordsGoingOutCarryTheNamesTheZoneKnows)
{
    const LinkCase cases[] = {
        {"our own network", "hub", "i:/br:RA1:hub", "", "hub", "i:/br:RA1:hub", true},
        {"our neighbor", "hub", "RA1", "", "hub", "RA1", true},
        {"ours to the other instance's network", "hub", "i:/br:RA2:hub", "", "f:RA1:hub", "i:/br:RA2:hub", true},
        {"the other instance's network to us", "i:/br:RA2:hub", "hub", "", "i:/br:RA2:hub", "f:RA1:hub", true},
        {"the other's, as we renamed it", "f:RA2:hub", "i:/br:RA2:hub", "", "hub", "i:/br:RA2:hub", true},
        {"the other's neighbor", "f:RA2:hub", "RA2", "", "hub", "RA2", true},
        {"its neighbor's link to it", "RA2", "f:RA2:hub", "", "RA2", "hub", true},
        {"table name to a stranger", "f:RA2:hub", "RA1", "", "f:RA2:hub", "RA1", true},
        {"zone routers only", "RA1", "RA2", "", "RA1", "RA2", true},
    };
    for (const auto &c : cases) {
        std::string start = c.start, end = c.end;
        translateOutgoingLink(viewOf("f:RA1:hub", "f:RA1:hub"), &start, &end);
        EXPECT_EQ(start, c.start2) << c.what;
        EXPECT_EQ(end, c.end2) << c.what;
    }
}

// Table names leave the border router only to or from one of its own border router names: a
// record that names one otherwise did not come from it and is refused.
TEST(BorderLinks, ARecordNamingAnInternalInstanceOtherwiseIsAForgery)
{
    const std::pair<std::pair<const char *, const char *>, bool> cases[] = {
        {{"f:RA1:hub", "i:/br:RA2:hub"}, false}, {{"i:/br:RA2:hub", "f:RA1:hub"}, false},
        {{"f:RA2:hub", "i:/br:RB:hub"}, false},  {{"hub", "RA2"}, false},
        {{"RA1", "RA2"}, false},                 {{"f:RA2:hub", "RA2"}, true},
        {{"RA2", "f:RA2:hub"}, true},            {{"f:RA1:hub", "hub"}, true},
        {{"f:RA1:hub", "f:RA2:hub"}, true},      {{"Rx", "f:RB:hub"}, true},
        {{"f:RC:hub", "Rx"}, false}, // no instance of ours
    };
    const LinkView j = viewOf("f:RA1:hub", "f:RA1:hub");
    for (const auto &[link, forged] : cases)
        EXPECT_EQ(forgedTableName(j, link.first, link.second), forged) << link.first << " -> " << link.second;
}

// What one instance sends and the other receives through the zone is the record the first
// holds: the renaming is undone on the way back.
TEST(BorderLinks, ARecordSentAndHeardBackIsTheOneHeld)
{
    const std::pair<const char *, const char *> held[] = {
        {"f:RA2:hub", "i:/br:RA2:hub"}, {"i:/br:RA2:hub", "f:RA2:hub"}, {"f:RA2:hub", "RA2"},
        {"RA2", "f:RA2:hub"}, {"hub", "RA1"}, {"RA1", "RA2"},
    };
    const LinkView j = viewOf("f:RA1:hub", "f:RA1:hub");
    for (const auto &[s, e] : held) {
        std::string start = s, end = e;
        translateOutgoingLink(j, &start, &end);
        EXPECT_TRUE(translateIncomingLink(j, &start, &end)) << s << " -> " << e;
        EXPECT_EQ(start, s);
        EXPECT_EQ(end, e);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
