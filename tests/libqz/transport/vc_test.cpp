// Virtual circuits inside one process, on the intra-process transport as parent: the
// handshake, numbered data in order, the ends of a circuit (bye, lost message, silence) and
// connect messages that would aim the circuit at a pattern.
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/msg/envelope.h"
#include "libqz/runtime/runtime_support.h"
#include "support/dispatch.h"
#include "support/vcwatch.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::dispatchUntil;
using zinqtest::sendOnCircuit;
using zinqtest::VcSide;

// Builds pairs of circuit ends in one process and checks what each end receives and which
// advisories it gets. Both ends deliver into the fixture's single queue, so data and advisories
// are recorded only while a test dispatches it. Most tests start from join(), which returns once
// both ends have seen their connection advisory. Faults are produced by delivery hooks on the
// parent transport, which refuse chosen messages. The last test replaces the connector with
// hand-made connect messages, to control the subjects they name.
constexpr zinqTransport kParent = ZINQ_ID_PROCESS_TRANSPORT;

// Holds the queue and the two ends. A `circuit` of 0 means there is nothing to destroy, either
// because that end was never made or because the test has already destroyed it.
class Circuit : public zinqtest::OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    }
    void TearDown() override
    {
        // Circuits go first, then the queue their listeners deliver into, and the library last.
        for (VcSide *side : {&acceptor, &connector})
            if (side->circuit != 0) zinqTransport_Destroy(side->circuit);
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
        OpenLibrary::TearDown();
    }
    // Both sides made and joined.
    void join()
    {
        const char *subject = nullptr;
        ASSERT_EQ(zinqTransport_CreateAcceptVc(&acceptor.circuit, &subject, kParent), ZINQ_OK);
        // Watching starts before any connector exists, so the acceptor's VC.CONNECTED advisory,
        // awaited at the end of join(), cannot be missed.
        ASSERT_EQ(acceptor.watch(queue, "data.>"), ZINQ_OK);
        {
            // The connector listens before the acceptor's answer can be handled.
            zinqtest::WorkerPause pause;
            ASSERT_TRUE(pause.holding());
            ASSERT_EQ(zinqTransport_CreateConnectVc(&connector.circuit, subject, kParent),
                      ZINQ_OK);
            ASSERT_EQ(connector.watch(queue, "data.>"), ZINQ_OK);
        }
        // Both waits stand after the block: while the worker is paused the acceptor's answer
        // cannot be handled, and the connector would wait in vain.
        ASSERT_EQ(zinqTransport_WaitForVcConnection(connector.circuit, 10.0), ZINQ_OK);
        ASSERT_EQ(zinqTransport_WaitForVcConnection(acceptor.circuit, 10.0), ZINQ_OK);
        // A successful wait does not mean the advisories were delivered, since they come through
        // the queue. Taking them here also lets later checks count advisories from a known state.
        ASSERT_TRUE(dispatchUntil(queue, [&] {
            return acceptor.saw("INFO", "VC.CONNECTED") && connector.saw("INFO", "VC.CONNECTED");
        }));
    }
    // Looks at the name alone, so an orderly end and an error both count. Tests check the class
    // and reason separately with saw().
    bool ended(const VcSide &side)
    {
        for (const auto &a : side.advisories)
            if (a.name == "VC.DISCONNECTED") return true;
        return false;
    }

    zinqQueue queue = 0;
    VcSide acceptor, connector;
};

TEST_F(Circuit, JoinsAndCarriesDataInOrderBothWays)
{
    join();
    // With a limit of 0 the call reports the present state, and a joined circuit answers at once.
    EXPECT_EQ(zinqTransport_WaitForVcConnection(acceptor.circuit, 0), ZINQ_OK);
    EXPECT_EQ(zinqTransport_WaitForVcConnection(connector.circuit, 0), ZINQ_OK);
    ASSERT_EQ(sendOnCircuit(connector.circuit, "data.a", 1, 500, "reply.here"), ZINQ_OK);
    ASSERT_EQ(sendOnCircuit(acceptor.circuit, "data.b", 1, 500), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil(queue, [&] {
        return acceptor.received.size() == 500 && connector.received.size() == 500;
    }));
    std::vector<zinq_u32> expected(500);
    std::iota(expected.begin(), expected.end(), 1u);
    // Comparing the whole list 1 to 500 catches a lost, repeated or reordered number, which the
    // size alone would not.
    EXPECT_EQ(acceptor.received, expected);
    EXPECT_EQ(connector.received, expected);
    EXPECT_EQ(acceptor.replies.front(), "reply.here");
    EXPECT_EQ(connector.replies.front(), "");
    // Messages sent on the parent do not reach the circuits' listeners.
    zinqMsg m = zinqtest::numbered("data.a", 9999);
    // The subject fits the watched pattern "data.>", so a leak from the parent would show up as an
    // additional entry, 9999.
    EXPECT_EQ(zinqTransport_Send(kParent, m), ZINQ_OK);
    zinqMsg_Destroy(m);
    // Absence cannot be waited for, so the queue gets 20 turns of up to 0.01 seconds each.
    for (int i = 0; i < 20; ++i) zinqQueue_TimedDispatch(queue, 0.01);
    EXPECT_EQ(acceptor.received.size(), 500u);
    // The one advisory is the VC.CONNECTED taken in join().
    EXPECT_EQ(acceptor.advisories.size(), 1u) << acceptor.advisoryText();
}

TEST_F(Circuit, RefusesWhatACircuitCannotDo)
{
    const char *subject = nullptr;
    ASSERT_EQ(zinqTransport_CreateAcceptVc(&acceptor.circuit, &subject, kParent), ZINQ_OK);
    // Not yet connected.
    EXPECT_EQ(sendOnCircuit(acceptor.circuit, "data.a", 1, 1), ZINQ_VC_NOT_CONNECTED);
    // A circuit that has not connected yet times out, whereas one that has ended answers
    // ZINQ_VC_NOT_CONNECTED.
    EXPECT_EQ(zinqTransport_WaitForVcConnection(acceptor.circuit, 0.05), ZINQ_TIMEOUT);
    // A circuit is no parent.
    zinqTransport nested = 0;
    const char *other = nullptr;
    EXPECT_EQ(zinqTransport_CreateAcceptVc(&nested, &other, acceptor.circuit),
              ZINQ_INVALID_TRANSPORT);
    EXPECT_EQ(zinqTransport_CreateConnectVc(&nested, subject, acceptor.circuit),
              ZINQ_INVALID_TRANSPORT);
    // An unknown number gives a different status from a circuit used as parent, which does exist
    // but is of the wrong kind.
    EXPECT_EQ(zinqTransport_CreateAcceptVc(&nested, &other, 777777), ZINQ_NOT_FOUND);
    // The reverse case: a valid transport that is not a circuit.
    EXPECT_EQ(zinqTransport_WaitForVcConnection(kParent, 0), ZINQ_INVALID_TRANSPORT);
    // A pattern cannot be connected to.
    EXPECT_EQ(zinqTransport_CreateConnectVc(&nested, "_INBOX.>", kParent), ZINQ_INVALID_SUBJECT);
}

TEST_F(Circuit, AnOrderlyDestroyEndsThePeerWithInfo)
{
    join();
    ASSERT_EQ(zinqTransport_Destroy(connector.circuit), ZINQ_OK);
    // Keeps TearDown from destroying the same circuit twice.
    connector.circuit = 0;
    ASSERT_TRUE(dispatchUntil(queue, [&] { return ended(acceptor); }));
    EXPECT_TRUE(acceptor.saw("INFO", "VC.DISCONNECTED")) << acceptor.advisoryText();
    // The end that was destroyed gets no disconnect advisory of its own; only its peer does.
    EXPECT_FALSE(ended(connector)) << connector.advisoryText();
    EXPECT_EQ(sendOnCircuit(acceptor.circuit, "data.a", 1, 1), ZINQ_VC_NOT_CONNECTED);
    EXPECT_EQ(zinqTransport_WaitForVcConnection(acceptor.circuit, 0), ZINQ_VC_NOT_CONNECTED);
}

// Drops the carried message numbered 3 on its way.
zinq_status dropThird(zinqTransport, zinqMsg *message, void *)
{
    zinq_u32 n = 0;
    // The hook sits on the parent and also meets messages without a readable "n"; these pass.
    // Number 3 gets a status other than ZINQ_OK, which drops it, while 4 and 5 pass.
    return zinqMsg_GetU32Ex(*message, "n", &n, 0) == ZINQ_OK && n == 3 ? ZINQ_NOT_PERMITTED
                                                                       : ZINQ_OK;
}

TEST_F(Circuit, ALostMessageEndsBothSidesWithDataLoss)
{
    join();
    zinqTransportHook hook = nullptr;
    // Installed only after join(), so it sees the numbered data and not the handshake.
    ASSERT_EQ(zinqTransportHook_CreateDeliveryHook(&hook, kParent, dropThird, nullptr, nullptr),
              ZINQ_OK);
    // The loss may end the circuit before the last sends: they answer 24 then.
    const zinq_status sent = sendOnCircuit(connector.circuit, "data.a", 1, 5);
    EXPECT_TRUE(sent == ZINQ_OK || sent == ZINQ_VC_NOT_CONNECTED) << sent;
    ASSERT_TRUE(dispatchUntil(queue, [&] { return ended(acceptor) && ended(connector); }));
    // With 3 missing, 4 and 5 are not delivered either: the listener sees an unbroken start of the
    // sequence and then the end.
    EXPECT_EQ(acceptor.received, (std::vector<zinq_u32>{1, 2}));
    EXPECT_TRUE(acceptor.saw("ERROR", "VC.DISCONNECTED", "data loss")) << acceptor.advisoryText();
    EXPECT_TRUE(connector.saw("ERROR", "VC.DISCONNECTED", "data loss"))
        << connector.advisoryText();
    zinqTransportHook_Destroy(hook);
}

// Drops every circuit message once `gSilent` is set.
std::atomic<bool> gSilent{false};
zinq_status dropAll(zinqTransport, zinqMsg *, void *)
{
    return gSilent.load() ? ZINQ_NOT_PERMITTED : ZINQ_OK;
}

TEST_F(Circuit, SilenceEndsTheCircuitAfterElevenTicks)
{
    zinqtest::MovedClock clock;
    join();
    // Set after join(), because the handshake needs its messages delivered.
    gSilent = true;
    zinqTransportHook hook = nullptr;
    ASSERT_EQ(zinqTransportHook_CreateDeliveryHook(&hook, kParent, dropAll, nullptr, nullptr),
              ZINQ_OK);
    // Ten ticks are not enough; the monitor ends the circuit with the eleventh or later.
    double moved = 0;
    // The condition itself drives the clock: each check that finds an end still connected moves
    // time on by 2.0 seconds. Once both have ended it returns before moving, so `moved` holds only
    // the time that was needed.
    ASSERT_TRUE(dispatchUntil(queue, [&] {
        if (ended(acceptor) && ended(connector)) return true;
        zinqtest::MovedClock::move(2.0);
        moved += 2.0;
        return false;
    }, 60.0));
    // In steps of 2.0, passing 100.0 takes at least 51 moves, or 102.0 seconds.
    EXPECT_GT(moved, 100.0);
    EXPECT_TRUE(acceptor.saw("ERROR", "VC.DISCONNECTED", "remote timeout"))
        << acceptor.advisoryText();
    EXPECT_TRUE(connector.saw("ERROR", "VC.DISCONNECTED", "remote timeout"))
        << connector.advisoryText();
    // The flag is global and outlives the test, so it is put back for whatever uses the hook next.
    gSilent = false;
    zinqTransportHook_Destroy(hook);
}

// A connect message made by hand; `cmret` and `reply` are where the accept and the data go.
zinq_status sendConnect(const char *to, const char *reply, const char *cmret, bool withVersion)
{
    zinqMsg m = nullptr;
    zinq_status s = zinqMsg_Create(&m);
    // Runs a step only while all before it succeeded, so the function returns the first failure
    // and skips the rest, including the send.
    auto add = [&](auto op) {
        if (s == ZINQ_OK) s = op();
    };
    add([&] { return zinqMsg_AddStringAsSubjectEx(m, "sub", to, 0); });
    add([&] { return zinqMsg_AddStringEx(m, "return", reply, 0); });
    add([&] { return zinqMsg_AddStringEx(m, "mtype", "D", 0); });
    add([&] { return zinqMsg_AddStringEx(m, "vct", "vctc", 0); });
    add([&] { return zinqMsg_AddStringAsSubjectEx(m, "cmret", cmret, 0); });
    if (withVersion) add([&] { return zinqMsg_AddI32Ex(m, "vmaj", 8, 0); });
    // The fields above belong in the envelope, so this conversion follows the last of them and
    // comes before the send.
    add([&] { return _zinqMsg_ConvertEnvelopeToData(m); });
    add([&] { return _zinqMsg_PreserveEnvelopeOnSend(m); });
    add([&] { return zinqTransport_Send(kParent, m); });
    if (m != nullptr) zinqMsg_Destroy(m);
    return s;
}

TEST_F(Circuit, ConnectsNamingPatternsAreIgnored)
{
    const char *subject = nullptr;
    ASSERT_EQ(zinqTransport_CreateAcceptVc(&acceptor.circuit, &subject, kParent), ZINQ_OK);
    ASSERT_EQ(acceptor.watch(queue, "data.>"), ZINQ_OK);
    // What the acceptor sends back, wherever it goes on the parent.
    int accepts = 0;
    std::vector<std::string> carried;
    auto onAccept = [](zinqEvent, zinqMsg, void *closure) { ++*static_cast<int *>(closure); };
    zinqEvent e1 = 0, e2 = 0;
    // In the sound connect below, this inbox is named in "return" and gets the accept; the one
    // named in "cmret" gets the data.
    ASSERT_EQ(zinqEvent_CreateListener(&e1, queue, onAccept, kParent, "_INBOX.8001", &accepts),
              ZINQ_OK);
    struct Carried {
        static void on(zinqEvent, zinqMsg m, void *closure)
        {
            const char *reply = nullptr;
            zinqMsg whole = nullptr;
            // The conversion is made on a shell copy, leaving the message handed to the callback
            // as it is.
            ASSERT_EQ(_zinqMsg_CopyShell(&whole, m), ZINQ_OK);
            ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(whole), ZINQ_OK);
            // A message without "return" is recorded as "-", so it still counts. The text is
            // copied into the vector before `whole`, which it was read from, is released.
            static_cast<std::vector<std::string> *>(closure)->push_back(
                zinqMsg_GetStringEx(whole, "return", &reply, 0) == ZINQ_OK ? reply : "-");
            _zinqMsg_Release(whole);
        }
    };
    ASSERT_EQ(zinqEvent_CreateListener(&e2, queue, Carried::on, kParent, "_INBOX.8002", &carried),
              ZINQ_OK);

    // Each of the three connects has one pattern and one plain inbox, so each field is tried on
    // its own. The sends succeed; the refusal shows only in what the acceptor does not do.
    EXPECT_EQ(sendConnect(subject, "_INBOX.*", "_INBOX.8002", true), ZINQ_OK);
    EXPECT_EQ(sendConnect(subject, "_INBOX.8001", "_INBOX.>", true), ZINQ_OK);
    EXPECT_EQ(sendConnect(subject, "_INBOX.8001", "_INBOX.*", true), ZINQ_OK);
    for (int i = 0; i < 20; ++i) zinqQueue_TimedDispatch(queue, 0.01);
    // A timeout means the circuit is still waiting: the ignored connects neither joined nor ended
    // it, and it can take the sound one below.
    EXPECT_EQ(zinqTransport_WaitForVcConnection(acceptor.circuit, 0.05), ZINQ_TIMEOUT);
    EXPECT_EQ(accepts, 0);

    // A sound connect of an old peer (no version): reply subjects travel in "return".
    EXPECT_EQ(sendConnect(subject, "_INBOX.8001", "_INBOX.8002", false), ZINQ_OK);
    ASSERT_EQ(zinqTransport_WaitForVcConnection(acceptor.circuit, 10.0), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil(queue, [&] { return accepts == 1; }));
    ASSERT_EQ(sendOnCircuit(acceptor.circuit, "data.x", 1, 1, "answer.me"), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil(queue, [&] { return carried.size() == 1; }));
    EXPECT_EQ(carried[0], "answer.me");
    // Both listeners write into locals of this test through their closures, so they are destroyed
    // before those go out of scope.
    zinqEvent_DestroyEx(e1, nullptr);
    zinqEvent_DestroyEx(e2, nullptr);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
