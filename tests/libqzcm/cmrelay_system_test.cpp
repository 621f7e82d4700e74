// Certified transports created with a relay agent, each the certified test application in its
// own process, against the relay agent double (tests/support/cmrelaydouble.h) in the test
// process, through a real qzd on loopback: connecting and disconnecting, the messages on
// "_QZCM.QZCMRA.STATE", the keep-alive and agent-gone timers on the application's timer clock,
// sending through the agent, listening to what the agent forwards, the listener administration
// that waits for the agent, and announcements that speak for a transport.
#include <string>
#include <vector>

#include "libqz/runtime/open.h"
#include "libqzcm/cm_peer.h"
#include "support/cmrelaydouble.h"
#include "support/daemon.h"
#include "zinq/status.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Peer;
using zinqtest::RelayDouble;
using zinqtest::RelayHeard;
using Mode = zinqtest::RelayDouble::Mode;

size_t count(const RelayDouble &ra, const std::string &code)
{
    return ra.heard(code).size();
}

// The searches for the agent that reached its search subject.
size_t searches(const RelayDouble &ra)
{
    size_t n = 0;
    for (const auto &h : ra.heard("ANR")) n += h.on == "_QZCM.SEARCH." + ra.name() ? 1 : 0;
    return n;
}

class CmRelay : public zinqtest::CmDaemonClientTest {
protected:
    // Creates the certified transport `name` with the agent in `peer` and waits until the
    // agent's confirmation of the CON has completed the connection; the transport's control
    // inbox (the CON's "cmret").
    std::string connected(Peer &peer, RelayDouble &ra, const std::string &name,
                          const std::string &more = "")
    {
        peer.command("cm " + name + " relay=" + ra.name() + more);
        EXPECT_EQ(peer.expect("cm "), "cm 0 " + name);
        EXPECT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED." + ra.name()).empty());
        EXPECT_TRUE(ra.waitForCode("CON"));
        const auto cons = ra.heard("CON");
        const std::string inbox = cons.empty() ? "" : cons.back().cmret;
        // The advisory comes before the connection's timers exist: done once the control
        // thread has moved on.
        if (!inbox.empty()) settled(ra, inbox);
        return inbox;
    }

    // A command of the application and its whole answer.
    static void answers(Peer &peer, const std::string &command, const std::string &answer)
    {
        peer.command(command);
        EXPECT_EQ(peer.expect(answer.substr(0, answer.find(' ') + 1)), answer) << command;
    }

    // Everything the control thread of the transport at `inbox` had received from the double
    // before now has been handled: a registration on a subject the transport does not send on
    // is answered (SUN) after it, the transport's control queue being in order, and leaves
    // nothing behind.
    void settled(RelayDouble &ra, const std::string &inbox)
    {
        const size_t before = count(ra, "SUN");
        ra.sendControl(inbox, "RRQ", "SETTLE.NOWHERE", "SETTLE",
                       [](zinqMsg m) { zinqMsg_AddU32Ex(m, "cmflg", 0, 0); });
        EXPECT_TRUE(ra.waitForCode("SUN", before + 1));
    }
};

// Creation connects by itself: an ANR on "_QZCM.SEARCH.<agent>", then CON as certified
// message 1 of the state subject (envelope "DAT", data "resum", "cmro" 1, "crt", "inc"); the
// agent's confirmation raises RELAY.CONNECTED with its name, and the transport tells the agent
// its listeners (STT) and what its listeners still owe (DAP). A Connect while connected sends
// nothing; each new connection raises the incarnation.
TEST_F(CmRelay, CreationConnectsAndEachConnectionIsANewIncarnation)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    answers(peer, "cm PUB relay=RA", "cm 0 PUB");
    const std::string adv = peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA");
    ASSERT_FALSE(adv.empty());
    EXPECT_NE(adv.find("name"), std::string::npos) << adv;
    EXPECT_NE(adv.find("RA"), std::string::npos) << adv;
    ASSERT_TRUE(ra.waitForCode("STT") && ra.waitForCode("DAP"));

    const auto all = ra.heard();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].code, "ANR");
    EXPECT_EQ(all[0].on, "_QZCM.SEARCH.RA");
    EXPECT_EQ(all[0].strings.at("cmdes"), "RA");
    const RelayHeard con = ra.heard("CON").at(0);
    EXPECT_TRUE(con.certified);
    EXPECT_EQ(con.on, ra.inbox());
    EXPECT_EQ(con.subject, "_QZCM.QZCMRA.STATE");
    EXPECT_EQ(con.seql, 1u);
    EXPECT_EQ(con.sender, "PUB");
    EXPECT_EQ(con.u32.at("cmro"), 1u);
    EXPECT_EQ(con.u32.count("resum"), 1u);
    EXPECT_NE(con.u32.at("crt"), 0u);
    const zinq_u32 firstInc = con.u32.at("inc");
    // The agent is the one listener of its own state subject: it owes itself nothing.
    EXPECT_TRUE(con.cmlst.empty());
    EXPECT_EQ(ra.heard("STT").at(0).seql, 2u);

    // Connected already: nothing is sent.
    answers(peer, "connect", "connected 0");
    settled(ra, con.cmret);
    EXPECT_EQ(count(ra, "CON"), 1u);
    EXPECT_EQ(searches(ra), 1u);

    answers(peer, "disconnect", "disconnected 0");
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.DISCONNECTED.RA").empty());
    answers(peer, "connect", "connected 0");
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA").empty());
    ASSERT_TRUE(ra.waitForCode("CON", 2));
    const RelayHeard again = ra.heard("CON").at(1);
    EXPECT_EQ(again.seql, 1u) << "a new connection starts its state subject anew";
    EXPECT_EQ(again.u32.at("inc"), firstInc + 1);
    EXPECT_EQ(again.u32.at("resum"), 1u);
    EXPECT_EQ(searches(ra), 2u);
}

// Disconnect sends DCN; RELAY.DISCONNECTED comes only once the agent has confirmed the DCN's
// number. Afterwards neither the agent's broadcast nor its direct announcements connect again,
// until Connect.
TEST_F(CmRelay, DisconnectWaitsForTheAgentAndStaysDisconnected)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "PUB");
    ra.setMode(Mode::Withhold, "_QZCM.QZCMRA.STATE");
    answers(peer, "disconnect", "disconnected 0");
    ASSERT_TRUE(ra.waitForCode("DCN"));
    const RelayHeard dcn = ra.heard("DCN").at(0);
    EXPECT_TRUE(dcn.certified);
    EXPECT_EQ(dcn.subject, "_QZCM.QZCMRA.STATE");
    EXPECT_EQ(peer.expect("adv _QZ.INFO.QZCM.RELAY.DISCONNECTED.RA", 0.5), "");
    // The agent confirms another number first, then the DCN's.
    ra.sendControl(inbox, "ACK", "_QZCM.QZCMRA.STATE", "RA",
                   [&](zinqMsg m) { zinqMsg_AddU64Ex(m, "seql", dcn.seql - 1, 0); });
    settled(ra, inbox);
    EXPECT_EQ(peer.expect("adv _QZ.INFO.QZCM.RELAY.DISCONNECTED.RA", 0.2), "");
    ra.sendControl(inbox, "ACK", "_QZCM.QZCMRA.STATE", "RA",
                   [&](zinqMsg m) { zinqMsg_AddU64Ex(m, "seql", dcn.seql, 0); });
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.DISCONNECTED.RA").empty());

    ra.setMode(Mode::Confirm, "_QZCM.QZCMRA.STATE");
    const size_t before = searches(ra) + count(ra, "ANR");
    ASSERT_TRUE(ra.announce());
    ASSERT_TRUE(ra.announce(inbox));
    settled(ra, inbox);
    EXPECT_EQ(searches(ra) + count(ra, "ANR"), before);
    EXPECT_EQ(count(ra, "CON"), 1u);

    answers(peer, "connect", "connected 0");
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA").empty());
    // The double answers before it records what it heard: wait for the record.
    EXPECT_TRUE(ra.waitForCode("CON", 2));
    EXPECT_EQ(count(ra, "CON"), 2u);
}

// The state subject starts anew with each connection: a late confirmation of the last
// connection's DCN (a number the new connection never sent) does not complete the new one;
// the agent's confirmation of the new CON does.
TEST_F(CmRelay, ALateConfirmationOfTheLastConnectionDoesNotCompleteTheNext)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "PUB");
    ra.setMode(Mode::Withhold, "_QZCM.QZCMRA.STATE");
    answers(peer, "disconnect", "disconnected 0");
    ASSERT_TRUE(ra.waitForCode("DCN"));
    const zinq_u64 dcn = ra.heard("DCN").at(0).seql;
    ASSERT_GT(dcn, 1u);
    answers(peer, "connect", "connected 0");
    ASSERT_TRUE(ra.waitForCode("CON", 2));
    ra.sendControl(inbox, "ACK", "_QZCM.QZCMRA.STATE", "RA",
                   [&](zinqMsg m) { zinqMsg_AddU64Ex(m, "seql", dcn, 0); });
    settled(ra, inbox);
    EXPECT_EQ(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA", 0.2), "");
    ra.sendControl(inbox, "ACK", "_QZCM.QZCMRA.STATE", "RA",
                   [&](zinqMsg m) { zinqMsg_AddU64Ex(m, "seql", 1, 0); });
    EXPECT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA").empty());
}

// The agent's broadcast announcement gives its address: the first one is answered with a
// search for the agent, a repeated one from the same address while connected is not.
TEST_F(CmRelay, TheAgentsBroadcastAnnouncementIsAnsweredOnceWhileConnected)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "PUB");
    const size_t before = searches(ra);
    ASSERT_TRUE(ra.announce());
    ASSERT_TRUE(ra.waitFor([&](const std::vector<RelayHeard> &) { return searches(ra) > before; }));
    ASSERT_TRUE(ra.announce());
    settled(ra, inbox);
    EXPECT_EQ(searches(ra), before + 1);
}

// Staying connected on the application's timer clock: an ANN to the agent every 90 seconds;
// the agent's direct announcements put the 300-second agent-gone timer back; 300 seconds of
// silence send DCN, then a search for the agent and a new CON.
TEST_F(CmRelay, KeepAliveAndAgentGoneFollowTheTimerClock)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "PUB");
    auto keepAlives = [&] {
        size_t n = 0;
        for (const auto &h : ra.heard("ANN")) n += h.on == ra.inbox() && h.sender == "PUB" ? 1 : 0;
        return n;
    };
    peer.command("clock 91");
    ASSERT_FALSE(peer.expect("clock ").empty());
    ASSERT_TRUE(ra.waitFor([&](const std::vector<RelayHeard> &) { return keepAlives() >= 1; }));
    const RelayHeard ann = ra.heard("ANN").back();
    EXPECT_EQ(ann.reply, inbox);

    // At 200 seconds the agent speaks directly: the agent-gone timer starts again.
    peer.command("clock 110");
    ASSERT_FALSE(peer.expect("clock ").empty());
    ASSERT_TRUE(ra.waitFor([&](const std::vector<RelayHeard> &) { return keepAlives() >= 2; }));
    ASSERT_TRUE(ra.announce(inbox));
    settled(ra, inbox);
    // 380 seconds after the connection, 180 after the agent spoke: still connected.
    peer.command("clock 180");
    ASSERT_FALSE(peer.expect("clock ").empty());
    ASSERT_TRUE(ra.waitFor([&](const std::vector<RelayHeard> &) { return keepAlives() >= 3; }));
    settled(ra, inbox);
    EXPECT_EQ(count(ra, "DCN"), 0u);
    EXPECT_EQ(count(ra, "CON"), 1u);

    // 300 seconds of silence.
    const size_t before = searches(ra);
    peer.command("clock 130");
    ASSERT_FALSE(peer.expect("clock ").empty());
    ASSERT_TRUE(ra.waitForCode("CON", 2));
    EXPECT_EQ(count(ra, "DCN"), 1u);
    EXPECT_GT(searches(ra), before);
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA").empty());
    const auto cons = ra.heard("CON");
    EXPECT_EQ(cons[1].u32.at("inc"), cons[0].u32.at("inc") + 1);
}

// The agent's goodbye, and an answer of the agent from a new address while connected, raise
// RELAY.DISCONNECTED and connect again.
TEST_F(CmRelay, GoodbyeAndMoveOfTheAgentReconnect)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "PUB");
    ASSERT_TRUE(ra.goodbye());
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.DISCONNECTED.RA").empty());
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA").empty());
    // The double answers before it records what it heard: wait for the record.
    EXPECT_TRUE(ra.waitForCode("CON", 2));
    EXPECT_EQ(count(ra, "CON"), 2u);

    // The agent, moved to a new address, announces itself directly.
    ra.setMode(Mode::Silent);
    RelayDouble successor(daemon_, "RA");
    ASSERT_TRUE(successor.ok());
    ASSERT_TRUE(successor.announce(inbox));
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.DISCONNECTED.RA").empty());
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA").empty());
    ASSERT_TRUE(successor.waitForCode("CON"));
    EXPECT_EQ(successor.heard("CON").at(0).seql, 1u);
}

// Sending through the agent: point to point to its inbox with one "cmlst" per listener still
// owing; nothing while it is away (Send still succeeds), and the agent gets the message when it
// asks; when every ordinary listener has confirmed, the agent's listener is moved up and told
// with DUN what it need not deliver; its registration makes stored messages wait for it again.
TEST_F(CmRelay, SendingGoesThroughTheAgent)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "PUB");
    answers(peer, "add LSN1 A.B", "added 0");
    answers(peer, "add LSN2 A.B", "added 0");
    ra.setMode(Mode::Withhold, "A.B");
    answers(peer, "send A.B 3", "sent 0 3");
    auto data = [&] {
        std::vector<RelayHeard> found;
        for (const auto &h : ra.heard())
            if (h.certified && h.subject == "A.B") found.push_back(h);
        return found;
    };
    ASSERT_TRUE(ra.waitFor([&](const std::vector<RelayHeard> &) { return data().size() >= 3; }));
    EXPECT_EQ(data()[0].on, ra.inbox());
    EXPECT_EQ(data()[0].cmlst, (std::vector<std::string>{"LSN1", "LSN2"}));

    // LSN1 confirms 2: the agent's copies name only LSN2 for 1 and 2.
    ra.sendControl(inbox, "ACK", "A.B", "LSN1", [](zinqMsg m) { zinqMsg_AddU64Ex(m, "seql", 2, 0); });
    ra.sendControl(inbox, "NAK", "A.B", "RA", [](zinqMsg m) {
        zinqMsg_AddU64Ex(m, "seql", 1, 0);
        zinqMsg_AddU64Ex(m, "seqh", 1, 0);
    });
    ASSERT_TRUE(ra.waitFor([&](const std::vector<RelayHeard> &) { return data().size() >= 4; }));
    EXPECT_EQ(data()[3].seql, 1u);
    EXPECT_EQ(data()[3].cmlst, (std::vector<std::string>{"LSN2"}));

    // LSN2 confirms 3 as well: nobody but the agent owes 1 to 3 any more.
    ra.sendControl(inbox, "ACK", "A.B", "LSN2", [](zinqMsg m) { zinqMsg_AddU64Ex(m, "seql", 3, 0); });
    ASSERT_TRUE(ra.waitForCode("DUN"));
    const RelayHeard dun = ra.heard("DUN").at(0);
    EXPECT_EQ(dun.subject, "A.B");
    EXPECT_EQ(dun.seql, 1u);
    EXPECT_EQ(dun.u32.at("seqh"), 2u) << "3 still waits for LSN1";

    // Away: Send succeeds and nothing goes out; when the agent asks, the message comes.
    answers(peer, "disconnect", "disconnected 0");
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.DISCONNECTED.RA").empty());
    const size_t sentBefore = data().size();
    answers(peer, "send A.B", "sent 0 4");
    settled(ra, inbox);
    EXPECT_EQ(data().size(), sentBefore);
    ra.sendControl(inbox, "NAK", "A.B", "RA", [](zinqMsg m) {
        zinqMsg_AddU64Ex(m, "seql", 4, 0);
        zinqMsg_AddU64Ex(m, "seqh", 4, 0);
    });
    ASSERT_TRUE(ra.waitFor([&](const std::vector<RelayHeard> &) {
        return !data().empty() && data().back().seql == 4;
    }));
    EXPECT_EQ(data().back().cmlst, (std::vector<std::string>{"LSN1", "LSN2"}));
}

// The agent's own registration (RRQ asking for old messages) makes what is stored wait for it
// again: its RAC names the stored range, and an ordinary listener's confirmation then moves the
// agent up with DUN instead of releasing at once.
TEST_F(CmRelay, TheAgentsRegistrationMakesStoredMessagesWaitForItAgain)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "PUB");
    answers(peer, "add LSN A.B", "added 0");
    answers(peer, "send A.B 2", "sent 0 2");
    // The double confirms what it gets: the agent has 1 and 2.
    ASSERT_TRUE(ra.waitFor([](const std::vector<RelayHeard> &all) {
        int n = 0;
        for (auto &h : all) n += h.certified && h.subject == "A.B" ? 1 : 0;
        return n >= 2;
    }));
    settled(ra, inbox);
    const size_t racs = count(ra, "RAC");
    ra.sendControl(inbox, "RRQ", "A.B", "RA", [](zinqMsg m) { zinqMsg_AddU32Ex(m, "cmflg", 4, 0); });
    ASSERT_TRUE(ra.waitForCode("RAC", racs + 1));
    const RelayHeard rac = ra.heard("RAC").back();
    EXPECT_EQ(rac.subject, "A.B");
    EXPECT_EQ(rac.u32.at("seql"), 1u);
    EXPECT_EQ(rac.u32.at("seqh"), 2u);
    ra.setMode(Mode::Withhold, "A.B");
    ra.sendControl(inbox, "ACK", "A.B", "LSN", [](zinqMsg m) { zinqMsg_AddU64Ex(m, "seql", 2, 0); });
    ASSERT_TRUE(ra.waitForCode("DUN"));
    EXPECT_EQ(ra.heard("DUN").at(0).u32.at("seqh"), 2u);
}

// Another peer is looked for through the agent: a listener named in advance that never
// confirmed is probed, after two reviews without progress, with an ANR to the agent's inbox.
TEST_F(CmRelay, PeersOtherThanTheAgentAreProbedThroughIt)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    connected(peer, ra, "PUB");
    answers(peer, "add LSN A.B", "added 0");
    answers(peer, "send A.B", "sent 0 1");
    auto probes = [&] {
        for (const auto &h : ra.heard("ANR"))
            if (h.on == ra.inbox() && h.strings.count("cmdes") && h.strings.at("cmdes") == "LSN")
                return true;
        return false;
    };
    for (int i = 0; i < 4 && !probes(); ++i) {
        peer.command("clock 121");
        ASSERT_FALSE(peer.expect("clock ").empty());
        ra.waitFor([&](const std::vector<RelayHeard> &) { return probes(); }, 2);
    }
    EXPECT_TRUE(probes());
    EXPECT_EQ(searches(ra), 1u) << "the probe goes to the agent, not to a search subject";
}

// Listening through the agent: LSN when the listener is made, CLS when it is cancelled; data
// the agent forwards with "cmssub" is delivered once and in order; a message without "cmtyp" is
// delivered with the subject it was published on ("cmsub" when present); after a disconnect the
// publisher is registered with again when its data comes.
TEST_F(CmRelay, ListeningThroughTheAgent)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "LIS");
    answers(peer, "listen A.B", "listening 0");
    ASSERT_TRUE(ra.waitForCode("LSN"));
    EXPECT_EQ(ra.heard("LSN").at(0).subject, "_QZCM.QZCMRA.STATE");
    EXPECT_EQ(ra.heard("LSN").at(0).about, "A.B");

    ASSERT_TRUE(ra.forwardCertified(inbox, "PUB", "A.B", 2, "two"));
    ASSERT_TRUE(ra.forwardCertified(inbox, "PUB", "A.B", 1, "one"));
    ASSERT_TRUE(ra.forwardCertified(inbox, "PUB", "A.B", 3, "three"));
    EXPECT_EQ(peer.expect("got "), "got A.B PUB 1");
    EXPECT_EQ(peer.expect("got "), "got A.B PUB 2");
    EXPECT_EQ(peer.expect("got "), "got A.B PUB 3");
    ASSERT_TRUE(ra.waitForCode("RRQ"));
    EXPECT_EQ(ra.heard("RRQ").at(0).on, ra.inbox());

    // Without certification: the published subject, or "cmsub".
    ASSERT_TRUE(ra.forwardReliable(inbox, "A.B", "", "plain"));
    EXPECT_EQ(peer.expect("got "), "got A.B - 0");
    ASSERT_TRUE(ra.forwardReliable(inbox, "A.B", "A.REPLY", "plain"));
    EXPECT_EQ(peer.expect("got "), "got A.REPLY - 0");

    // Away and back: the publisher record waits for a new registration.
    const size_t rrqs = count(ra, "RRQ");
    answers(peer, "disconnect", "disconnected 0");
    answers(peer, "connect", "connected 0");
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA").empty());
    ASSERT_TRUE(ra.waitForCode("STT", 2));
    EXPECT_EQ(ra.heard("STT").back().cmlsub, (std::vector<std::string>{"A.B"}));
    ASSERT_TRUE(ra.forwardCertified(inbox, "PUB", "A.B", 4, "four"));
    EXPECT_EQ(peer.expect("got "), "got A.B PUB 4");
    // The registration may reach the double's record after the message reached the peer.
    EXPECT_TRUE(ra.waitFor([&](const std::vector<RelayHeard> &) { return count(ra, "RRQ") > rrqs; }));

    answers(peer, "unlisten cancel", "unlistened 0");
    ASSERT_TRUE(ra.waitForCode("CLS"));
    EXPECT_EQ(ra.heard("CLS").at(0).about, "A.B");
}

// Subjects that leave no room for the "_QZCM.RELIABLE." prefix: a listener's subject is held
// to the 200 wire bytes of a subject before that (a 240-character one is refused as a subject),
// and a forwarded message without certification published on such a subject is dropped; the
// next one arrives.
TEST_F(CmRelay, SubjectsThatDoNotFitTheReliablePathAreRefused)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "LIS");
    // Three tokens of 240 characters in all.
    const std::string longSubject = "A." + std::string(118, 'B') + "." + std::string(119, 'C');
    ASSERT_EQ(longSubject.size(), 240u);
    peer.command("listen " + longSubject);
    ASSERT_EQ(peer.expect("listening "), "listening 20");
    answers(peer, "listen A.>", "listening 0");
    ASSERT_TRUE(ra.forwardReliable(inbox, longSubject, "", "long"));
    ASSERT_TRUE(ra.forwardReliable(inbox, "A.SHORT", "", "short"));
    EXPECT_EQ(peer.expect("got "), "got A.SHORT - 0");
}

// While the agent is away the listener administration waits for it: RemoveListener marks the
// listener and its CAN goes out on the connection; AllowListener stores the invitation (in the
// ledger, "pinvite") and INV goes out on the connection; the agent's DAP lists per send subject
// the listeners still owed.
TEST_F(CmRelay, AdministrationWhileAwayWaitsForTheAgent)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "PUB");
    answers(peer, "send A.B", "sent 0 1");
    // Three listeners register through the agent (their inboxes are the agent's).
    for (const char *name : {"LSN", "KEPT", "REFUSED"})
        ra.sendControl(inbox, "RRQ", "A.B", name, [](zinqMsg m) { zinqMsg_AddU32Ex(m, "cmflg", 0, 0); });
    ASSERT_TRUE(ra.waitForCode("RAC", 3));
    answers(peer, "disallow REFUSED", "disallowed 0");
    ASSERT_TRUE(ra.waitForCode("CAN"));
    answers(peer, "disconnect", "disconnected 0");
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.DISCONNECTED.RA").empty());

    const size_t cans = count(ra, "CAN");
    answers(peer, "remove LSN A.B", "removed 0");
    answers(peer, "allow REFUSED", "allowed 0");
    settled(ra, inbox);
    EXPECT_EQ(count(ra, "CAN"), cans);
    EXPECT_EQ(count(ra, "INV"), 0u);

    answers(peer, "connect", "connected 0");
    ASSERT_FALSE(peer.expect("adv _QZ.INFO.QZCM.RELAY.CONNECTED.RA").empty());
    ASSERT_TRUE(ra.waitForCode("CAN", cans + 1));
    const RelayHeard can = ra.heard("CAN").back();
    EXPECT_EQ(can.subject, "A.B");
    EXPECT_EQ(can.sender, "PUB");
    ASSERT_TRUE(ra.waitForCode("INV"));
    EXPECT_EQ(ra.heard("INV").at(0).sender, "PUB");
    ASSERT_TRUE(ra.waitForCode("DAP", 2));
    const RelayHeard dap = ra.heard("DAP").back();
    EXPECT_TRUE(dap.certified);
    std::vector<std::string> owed;
    for (const auto &u : dap.unack)
        if (u.rfind("A.B:", 0) == 0) owed.push_back(u);
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_NE(owed[0].find("KEPT"), std::string::npos) << owed[0];
    EXPECT_EQ(owed[0].find("LSN"), std::string::npos) << owed[0];
    EXPECT_EQ(owed[0].find("REFUSED"), std::string::npos) << owed[0];
}

// An announcement that carries "ranam" and the transport's own name is the agent speaking for
// it: ignored with the transport's creation and incarnation, a collision with others, and
// dropped when "ranam" has another type.
TEST_F(CmRelay, AnnouncementsForTheTransportByItsAgent)
{
    RelayDouble ra(daemon_, "RA");
    ASSERT_TRUE(ra.ok());
    Peer peer(daemon_);
    const std::string inbox = connected(peer, ra, "PUB");
    const RelayHeard con = ra.heard("CON").at(0);
    const zinq_u32 crt = con.u32.at("crt"), inc = con.u32.at("inc");
    ASSERT_TRUE(ra.announceFor("PUB", crt, inc));
    settled(ra, inbox);
    EXPECT_EQ(peer.expect("adv _QZ.ERROR.QZCM.REGISTRATION.COLLISION", 0.2), "");
    ASSERT_TRUE(ra.announceFor("PUB", crt, inc + 1));
    EXPECT_FALSE(peer.expect("adv _QZ.ERROR.QZCM.REGISTRATION.COLLISION").empty());
}

} // namespace

} // namespace ZINQ_TEST_UNIT
