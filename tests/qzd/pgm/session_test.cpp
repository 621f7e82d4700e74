// The PGM engine's source and receiver sessions in a world with its own clock and wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "qzd/pgm/pgmworld.h"

namespace ZINQ_TEST_UNIT {

namespace {

using pgmworld::Messages;
using pgmworld::Sent;
using pgmworld::World;

// Drives the PGM engine in a simulated world and checks what it sends, delivers and reports.
// Source tests open a send network, send messages through the engine, move the world's clock and
// look at the recorded packets. Receiver tests write the packets of a remote source with the
// engine's own packet writers and hand them in through World::deliver, which takes no world
// object. A test therefore builds its world first, and time passes only where it calls advance.
// The last tests join a source and a receiver, first in one world, then over a wire that drops
// packets.
std::vector<zinq_u32> payloadLengths(const std::vector<const Sent *> &packets)
{
    std::vector<zinq_u32> out;
    for (const Sent *s : packets) out.push_back(s->parsed.payloadLength);
    return out;
}

TEST(PgmSource, AnnouncesItselfThenNumbersDataFromOne)
{
    World world;
    qzdNetworkRec *send = world.source();
    // sentOfType returns pointers into the wire's own records, so a result is good only until the
    // engine sends again. Read or copy what is needed before the next send, NAK or advance, then
    // ask anew.
    auto spms = world.sentOfType(PGM_SPM);
    ASSERT_EQ(spms.size(), 1u);
    EXPECT_TRUE(spms[0]->control);
    EXPECT_EQ(spms[0]->destination, inet_addr("239.1.2.3"));
    EXPECT_EQ(spms[0]->parsed.sequence, 1u);
    EXPECT_EQ(spms[0]->parsed.trail, 1u);
    // An empty window is announced as a lead one below the trail: trail 1 with lead 0 means that
    // nothing has been sent yet.
    EXPECT_EQ(spms[0]->parsed.lead, 0u);
    EXPECT_EQ(spms[0]->parsed.id.gsi, inet_addr("10.231.0.1"));
    EXPECT_EQ(spms[0]->parsed.port, htons(7550));
    // The session id is the creation time in seconds.
    EXPECT_EQ(spms[0]->parsed.id.sessionId, static_cast<zinq_u32>(world.clock));

    Messages m({100});
    EXPECT_EQ(_qzdPgm_MulticastSend(send, m.messages()), ZINQ_OK);
    auto data = world.sentOfType(PGM_ODATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_FALSE(data[0]->control); // ODATA leaves on the data socket, without Router Alert
    EXPECT_EQ(data[0]->parsed.sequence, 1u);
    EXPECT_EQ(data[0]->parsed.trail, 1u);
    // The 100 bytes of the message follow a 16-byte PGM header and the 8 bytes of sequence and
    // trail, which gives 124.
    EXPECT_EQ(data[0]->bytes.size(), 124u);
    EXPECT_EQ(world.packetsSent, 2u);
}

TEST(PgmSource, BatchesSmallMessagesAndFragmentsLargeOnes)
{
    // An unfragmented packet holds up to 1444 bytes of messages, a fragment 1424. Twenty messages
    // of 60 make 1200 and share one packet, while 800 + 800 = 1600 is too much for one. At 1445
    // fragmenting begins: 1424 + 21. The last case shows that fragments share no packet with other
    // messages: the 152-byte tail of the 3000 does not take in the 100 that follows, though both
    // would fit.
    struct Case {
        std::vector<zinq_u32> sizes;
        std::vector<zinq_u32> payloads;
    } cases[] = {
        {std::vector<zinq_u32>(20, 60), {1200}},
        {{800, 800}, {800, 800}},
        {{1444}, {1444}},
        {{1445}, {1424, 21}},
        {{3000}, {1424, 1424, 152}},
        {{100, 3000, 100}, {100, 1424, 1424, 152, 100}},
    };
    for (const Case &c : cases) {
        World world;
        qzdNetworkRec *send = world.source();
        Messages m(c.sizes);
        ASSERT_EQ(_qzdPgm_MulticastSend(send, m.messages()), ZINQ_OK);
        auto data = world.sentOfType(PGM_ODATA);
        EXPECT_EQ(payloadLengths(data), c.payloads);
        for (size_t i = 0; i < data.size(); i++) {
            EXPECT_EQ(data[i]->parsed.sequence, 1 + i);
            if (!data[i]->parsed.fragmented) continue;
            // Fragments name the first one's number, their offset and the whole length.
            const qzdPgmFragmentRec &f = data[i]->parsed.fragment;
            // Fragments take consecutive numbers, so the distance from the first gives the offset.
            // The third fragment of 3000 bytes has offset 2848, and 2848 / 1424 = 2 numbers after
            // the first.
            EXPECT_EQ(data[i]->parsed.sequence - f.first, f.offset / 1424);
            EXPECT_TRUE(f.length == 3000 || f.length == 1445);
        }
    }
}

TEST(PgmSource, SpmsFollowTheScheduleAfterDataAndEveryThirtySeconds)
{
    World world;
    world.reliability = 60;
    qzdNetworkRec *send = world.source();
    const double start = world.clock;
    world.advance(5);
    Messages m({100});
    const double dataAt = world.clock;
    _qzdPgm_MulticastSend(send, m.messages());
    world.advance(70);
    std::vector<double> after;
    // SPMs from the data onwards are recorded as seconds since the data. Earlier ones count from
    // creation and are shifted by -1000, so that they cannot be mistaken for scheduled ones. The
    // creation SPM becomes -1000. The data goes out 5 s after creation, so the ambient SPMs at 30
    // and 60 s appear as 25 and 55, and the one due at 90 s lies beyond the 75 s covered.
    for (const Sent *s : world.sentOfType(PGM_SPM))
        after.push_back(std::round((s->at - (s->at >= dataAt ? dataAt : start)) * 100) / 100 +
                        (s->at >= dataAt ? 0 : -1000));
    // The first at creation; then 0.4, 1.7, 8.7, 24.7 and 49.7 s after the data, with the
    // ambient SPMs 30 and 60 s after creation in between.
    const std::vector<double> expected = {-1000, 0.4, 1.7, 8.7, 24.7, 25, 49.7, 55};
    // The sizes must agree before the loop, which indexes expected by the positions of after. The
    // tolerance of 0.051 lets an SPM be about 50 ms off its time.
    ASSERT_EQ(after.size(), expected.size());
    for (size_t i = 0; i < after.size(); i++) EXPECT_NEAR(after[i], expected[i], 0.051) << i;
    // They advertise the data: trail 1, lead 1.
    EXPECT_EQ(world.sentOfType(PGM_SPM).back()->parsed.lead, 1u);
}

struct Nak {
    qzdPgmIdentityRec id;
    zinq_ipaddr32 source, group;
    void send(std::vector<zinq_u32> numbers) const
    {
        zinq_u8 out[PGM_MAX_PACKET];
        size_t n = _qzdPgm_WriteNak(out, sizeof out, PGM_NAK, &id, numbers.data(),
                                    static_cast<zinq_u32>(numbers.size()), source, group);
        World::deliver(std::vector<zinq_u8>(out, out + n), inet_addr("10.231.0.2"), source);
    }
};

// Takes the session's identity from the first SPM on the wire, so the world must already have a
// source: front() of an empty list is undefined. The GSI serves as the source's address too, and
// the group is the one the tests' source uses by default.
Nak nakFor(const World &world)
{
    const qzdPgmPacketRec &spm = world.sentOfType(PGM_SPM).front()->parsed;
    return {spm.id, spm.id.gsi, inet_addr("239.1.2.3")};
}

TEST(PgmSource, NakGetsAConfirmAndARepairThenTheHoldDown)
{
    World world;
    qzdNetworkRec *send = world.source();
    // The 100 bytes become packet 1 and the 2000 bytes become fragments 2 and 3 (1424 + 576).
    // Asking for 1 and 3 thus covers a whole message and a lone fragment, which is repaired
    // without its sibling.
    Messages m({100, 2000});
    _qzdPgm_MulticastSend(send, m.messages());
    const Nak nak = nakFor(world);
    world.advance(0.2);
    nak.send({1, 3});
    auto ncf = world.sentOfType(PGM_NCF);
    ASSERT_EQ(ncf.size(), 1u);
    EXPECT_EQ(ncf[0]->parsed.listCount, 2u);
    EXPECT_EQ(ncf[0]->destination, inet_addr("239.1.2.3"));
    auto rdata = world.sentOfType(PGM_RDATA);
    ASSERT_EQ(rdata.size(), 2u);
    EXPECT_TRUE(rdata[0]->control);
    EXPECT_EQ(rdata[0]->parsed.sequence, 1u);
    EXPECT_EQ(rdata[1]->parsed.sequence, 3u);
    EXPECT_TRUE(rdata[1]->parsed.fragmented);
    const double firstRepairAt = rdata[0]->at; // the wire's records move as it grows

    // Within the first two ticks: nothing but the confirm.
    world.advance(0.05);
    nak.send({1});
    EXPECT_EQ(world.sentOfType(PGM_RDATA).size(), 2u);
    EXPECT_EQ(world.sentOfType(PGM_NCF).size(), 2u);
    // Later in the hold-down: served once when its second is over, however often asked.
    world.advance(0.3);
    nak.send({1});
    nak.send({1});
    EXPECT_EQ(world.sentOfType(PGM_RDATA).size(), 2u);
    // Counted from the first repair, the two NAKs came at 0.35 s and this step ends at 0.95 s,
    // still inside the hold-down. The next ends at 1.05 s, just past it, and must show one repair
    // for both.
    world.advance(0.6);
    EXPECT_EQ(world.sentOfType(PGM_RDATA).size(), 2u);
    world.advance(0.1);
    ASSERT_EQ(world.sentOfType(PGM_RDATA).size(), 3u);
    const double heldFor = world.sentOfType(PGM_RDATA).back()->at - firstRepairAt;
    EXPECT_NEAR(heldFor, 1.0, 0.051);
    // A second after that repair, served at once again.
    world.advance(1.1);
    nak.send({3});
    EXPECT_EQ(world.sentOfType(PGM_RDATA).size(), 4u);
    EXPECT_EQ(world.errorCount(PGM_ERR_REPAIRED), 4u);

    // A NAK of another session or group is not answered.
    Nak other = nak;
    other.id.sessionId++;
    other.send({1});
    Nak wrongGroup = nak;
    wrongGroup.group = inet_addr("239.9.9.9");
    wrongGroup.send({1});
    // Two seconds is longer than the hold-down, so a repair that was merely postponed would show
    // up here as well.
    world.advance(2);
    EXPECT_EQ(world.sentOfType(PGM_RDATA).size(), 4u);
}

TEST(PgmSource, PacketsGoAfterTheReliabilityTimeAndAnEmptyWindowAnswersNothing)
{
    World world;
    world.reliability = 3;
    qzdNetworkRec *send = world.source();
    Messages m({100});
    _qzdPgm_MulticastSend(send, m.messages());
    const Nak nak = nakFor(world);
    // With a reliability of 3 s the packet is still held at 2 s and gone at 4 s. The NAK below
    // therefore names a number that was really sent, yet gets neither confirm nor repair.
    world.advance(2);
    EXPECT_FALSE(_qzdPgm_IsWindowEmpty(send->port, 0));
    world.advance(2);
    EXPECT_TRUE(_qzdPgm_IsWindowEmpty(send->port, 0));
    nak.send({1});
    EXPECT_TRUE(world.sentOfType(PGM_NCF).empty());
    EXPECT_TRUE(world.sentOfType(PGM_RDATA).empty());
}

TEST(PgmSource, WithoutReliabilityNothingIsKeptAndNoSpmFollowsData)
{
    Messages m({100});
    World none;
    none.reliability = 0;
    qzdNetworkRec *quick = none.source();
    _qzdPgm_MulticastSend(quick, m.messages());
    EXPECT_TRUE(_qzdPgm_IsWindowEmpty(quick->port, 0));
    // Ten seconds cover the first three SPMs that would follow data (0.4, 1.7 and 8.7 s) but stop
    // short of the ambient one at 30 s. Only the SPM of creation may be there.
    none.advance(10);
    EXPECT_EQ(none.sentOfType(PGM_SPM).size(), 1u);
}

TEST(PgmSource, RollsOverToANewSessionBeforeItsNumbersRunOut)
{
    qzdPgmSettingsRec settings = {};
    settings.rolloverDebug = ZINQ_TRUE;
    World world(settings);
    qzdNetworkRec *send = world.source();
    Messages m({2000}); // two packets each
    // 128 messages of two packets use up exactly the 256 numbers from 0xFEFFFF00 to 0xFEFFFFFF.
    // The last of these sends already brings the new session's SPM, before any data is sent in it.
    for (int i = 0; i < 128; i++) _qzdPgm_MulticastSend(send, m.messages());
    auto data = world.sentOfType(PGM_ODATA);
    ASSERT_EQ(data.size(), 256u);
    EXPECT_EQ(data.front()->parsed.sequence, 0xFEFFFF00u);
    EXPECT_EQ(data.back()->parsed.sequence, 0xFEFFFFFFu);
    auto spms = world.sentOfType(PGM_SPM);
    ASSERT_EQ(spms.size(), 2u);
    // Copied out because the next send may move the records. The test never advances the clock, so
    // the new id has to differ even though the time it could be taken from is the same.
    const zinq_u32 renewed = spms[1]->parsed.id.sessionId;
    EXPECT_NE(renewed, spms[0]->parsed.id.sessionId);
    _qzdPgm_MulticastSend(send, m.messages());
    data = world.sentOfType(PGM_ODATA);
    // The new session starts at 0xFEFFFF00 again in this debug setting, so the two packets of this
    // message end at 0xFEFFFF01.
    EXPECT_EQ(data.back()->parsed.sequence, 0xFEFFFF01u);
    EXPECT_EQ(data.back()->parsed.id.sessionId, renewed);
}

// ---- the receiver ----

// A remote source speaking straight into the engine.
struct Remote {
    qzdPgmIdentityRec id = {inet_addr("10.231.0.9"), 77, htons(7550)};
    zinq_ipaddr32 group = inet_addr("239.1.2.3");
    zinq_u32 spmSequence = 1;
    zinq_ipaddr32 from = 0; // the packets' IP source; 0: the source's own address (its GSI)
    // Only the IP source changes with from; the identity inside the packet stays. That lets a test
    // send packets which name one host and come from another.
    zinq_ipaddr32 source() const { return from != 0 ? from : id.gsi; }

    // Sends one 40-byte message in one packet. The sequence is the packet's place in the stream,
    // while number is the message's own, which got() shows after delivery: sequence 1 may carry
    // message 101.
    void data(zinq_u32 sequence, zinq_u32 trail, zinq_u32 number, zinq_u8 type = PGM_ODATA)
    {
        Messages m({40}, number);
        zinq_u8 out[PGM_MAX_PACKET];
        size_t n = _qzdPgm_WriteData(out, sizeof out, type, &id, sequence, trail, nullptr,
                                     m.buffer->data, 40);
        World::deliver(std::vector<zinq_u8>(out, out + n), source(), group);
    }
    // message points to the start of the whole message, not of the fragment. The length is what
    // remains, at most 1424: offset 2848 of 3000 leaves 152. The offset must not exceed f.length,
    // since the unsigned difference would wrap and 1424 bytes would be read from beyond the
    // message.
    void fragment(zinq_u32 sequence, const qzdPgmFragmentRec &f, const zinq_u8 *message,
                  zinq_u8 type = PGM_ODATA)
    {
        zinq_u8 out[PGM_MAX_PACKET];
        const size_t length = std::min<size_t>(1424, f.length - f.offset);
        size_t n = _qzdPgm_WriteData(out, sizeof out, type, &id, sequence, 1, &f,
                                     message + f.offset, length);
        World::deliver(std::vector<zinq_u8>(out, out + n), source(), group);
    }
    // Each SPM takes the next SPM number, which is separate from the data's sequence. The last
    // argument, the path NLA, is the source's own address.
    void spm(zinq_u32 trail, zinq_u32 lead)
    {
        zinq_u8 out[PGM_MAX_PACKET];
        size_t n = _qzdPgm_WriteSpm(out, sizeof out, &id, spmSequence++, trail, lead, id.gsi);
        World::deliver(std::vector<zinq_u8>(out, out + n), source(), group);
    }
    void ncf(std::vector<zinq_u32> numbers)
    {
        zinq_u8 out[PGM_MAX_PACKET];
        size_t n = _qzdPgm_WriteNak(out, sizeof out, PGM_NCF, &id, numbers.data(),
                                    static_cast<zinq_u32>(numbers.size()), id.gsi, group);
        World::deliver(std::vector<zinq_u8>(out, out + n), source(), group);
    }
};

// The constructor opens the receive network, so it is networks[0] and sessions can form from the
// first packet on. naks() copies the number lists out of the wire's records, so its result stays
// valid while the engine goes on sending.
struct ReceiverWorld : World {
    ReceiverWorld() { network(QZD_NETWORK_RECEIVE, "10.231.0.2", "239.1.2.3"); }
    std::vector<zinq_u32> got() const { return pgmworld::numbers(delivered); }
    std::vector<std::vector<zinq_u32>> naks() const
    {
        std::vector<std::vector<zinq_u32>> out;
        for (const Sent *s : sentOfType(PGM_NAK))
            out.emplace_back(s->parsed.list, s->parsed.list + s->parsed.listCount);
        return out;
    }
};

using Lists = std::vector<std::vector<zinq_u32>>;

TEST(PgmReceiver, AGapIsAskedForAfterTheBackoffAndItsRepairDeliversWhatWaited)
{
    ReceiverWorld world;
    Remote remote;
    remote.data(1, 1, 101);
    remote.data(2, 1, 102);
    remote.data(4, 1, 104);
    EXPECT_EQ(world.got(), (std::vector<zinq_u32>{101, 102}));
    world.advance(0.05);
    EXPECT_EQ(world.errorCount(PGM_ERR_EXPECTED), 1u);
    // The NAK goes to the source after the random back-off (below 50 ms).
    ASSERT_EQ(world.naks(), (Lists{{3}}));
    const Sent *nak = world.sentOfType(PGM_NAK)[0];
    EXPECT_TRUE(nak->control);
    EXPECT_EQ(nak->destination, remote.id.gsi);
    EXPECT_EQ(nak->parsed.id.sessionId, 77u);
    EXPECT_EQ(nak->parsed.port, htons(7550));
    EXPECT_EQ(nak->parsed.groupNla, remote.group);
    remote.data(3, 1, 103, PGM_RDATA);
    EXPECT_EQ(world.got(), (std::vector<zinq_u32>{101, 102, 103, 104}));
    // Duplicates and old numbers are dropped.
    remote.data(4, 1, 104, PGM_RDATA);
    remote.data(2, 1, 102);
    // NAKs for an open gap repeat every two seconds, so five seconds would reveal one the repair
    // had failed to close.
    world.advance(5);
    EXPECT_EQ(world.got().size(), 4u);
    EXPECT_EQ(world.naks().size(), 1u);
}

TEST(PgmReceiver, NaksRepeatEveryTwoSecondsLeavingOutWhatAnNcfCovered)
{
    ReceiverWorld world;
    Remote remote;
    remote.data(1, 1, 1);
    remote.data(4, 1, 4);
    world.advance(0.05);
    ASSERT_EQ(world.naks(), (Lists{{2, 3}}));
    // The confirm silences number 3 for the next round only. The NAK about 2 s later names 2
    // alone, and the one after it names both again because no repair has come.
    remote.ncf({3});
    world.advance(2);
    EXPECT_EQ(world.naks(), (Lists{{2, 3}, {2}}));
    world.advance(2);
    EXPECT_EQ(world.naks(), (Lists{{2, 3}, {2}, {2, 3}}));
}

TEST(PgmReceiver, AGapNotRepairedInSixtySecondsIsReportedLostAndDeliveryGoesOn)
{
    ReceiverWorld world;
    Remote remote;
    remote.data(1, 1, 1);
    remote.data(3, 1, 3);
    world.advance(59);
    EXPECT_EQ(world.got(), (std::vector<zinq_u32>{1}));
    EXPECT_EQ(world.errorCount(PGM_ERR_LOST), 0u);
    // One NAK every two seconds makes about 30 in this time; 20 is a loose lower bound.
    EXPECT_GE(world.naks().size(), 20u);
    world.advance(1.1);
    EXPECT_EQ(world.got(), (std::vector<zinq_u32>{1, 3}));
    EXPECT_EQ(world.errorCount(PGM_ERR_LOST), 1u);
    for (const pgmworld::Error &e : world.errors)
        if (e.index == PGM_ERR_LOST) {
            EXPECT_EQ(e.host, remote.id.gsi);
        }
}

TEST(PgmReceiver, TheSourcesTrailingEdgeGivesUpWhatItNoLongerHolds)
{
    ReceiverWorld world;
    Remote remote;
    remote.spm(1, 10); // joins after 10: nothing before it is asked for
    EXPECT_TRUE(world.naks().empty());
    remote.data(11, 1, 11);
    remote.data(15, 1, 15);
    world.advance(0.1);
    ASSERT_EQ(world.naks(), (Lists{{12, 13, 14}}));
    // The new trail settles 12 and 13 as lost at once, without the 60 s wait. 14 is still held at
    // the source, so 15 goes on waiting until 14 has been repaired.
    remote.spm(14, 15); // 12 and 13 are gone at the source
    EXPECT_EQ(world.errorCount(PGM_ERR_LOST), 2u);
    remote.data(14, 14, 14, PGM_RDATA);
    EXPECT_EQ(world.got(), (std::vector<zinq_u32>{11, 14, 15}));
    // The path NLA of an SPM is where NAKs go from now on.
    remote.id.gsi = remote.id.gsi; // same source
    EXPECT_EQ(world.sentOfType(PGM_NAK).back()->destination, remote.id.gsi);
}

TEST(PgmReceiver, FragmentsAreReassembledAndAMessageMissingItsFirstIsDroppedWhole)
{
    ReceiverWorld world;
    Remote remote;
    Messages whole({3000}, 500);
    const zinq_u8 *image = whole.buffer->data;
    remote.data(1, 1, 1);
    for (zinq_u32 i = 0; i < 3; i++) remote.fragment(2 + i, {2, i * 1424, 3000}, image);
    ASSERT_EQ(world.delivered.size(), 2u);
    EXPECT_EQ(world.delivered[1].bytes, std::vector<zinq_u8>(image, image + 3000));

    // Fragments 6 and 7 of the message starting at 5 arrive, 5 never does.
    remote.fragment(6, {5, 1424, 3000}, image);
    remote.fragment(7, {5, 2848, 3000}, image);
    // 8 is complete but must wait behind the gap at 5. When 5 is given up after 60 s, 6 and 7 are
    // of no use without it and count as lost too, which makes three. The fragments reuse the image
    // numbered 500, so a wrong delivery would show as a second 500.
    remote.data(8, 1, 8);
    world.advance(61);
    EXPECT_EQ(world.got(), (std::vector<zinq_u32>{1, 500, 8}));
    EXPECT_EQ(world.errorCount(PGM_ERR_LOST), 3u);
}

TEST(PgmReceiver, AFragmentThatDoesNotFitItsMessageIsNotWritten)
{
    ReceiverWorld world;
    Remote remote;
    Messages whole({3000}, 500);
    const zinq_u8 *image = whole.buffer->data;
    remote.fragment(1, {1, 0, 3000}, image);
    // A fragment naming another length for the same message is dropped.
    Messages other({6000}, 600);
    // Dropping this one must leave number 2 open, or the true fragment sent next would be refused
    // as a duplicate and the message never completed.
    remote.fragment(2, {1, 1424, 6000}, other.buffer->data);
    remote.fragment(2, {1, 1424, 3000}, image);
    remote.fragment(3, {1, 2848, 3000}, image);
    ASSERT_EQ(world.delivered.size(), 1u);
    EXPECT_EQ(world.delivered[0].bytes, std::vector<zinq_u8>(image, image + 3000));
}

TEST(PgmReceiver, ASpoofedLeadingEdgeMakesABoundedWindow)
{
    ReceiverWorld world;
    Remote remote;
    remote.data(1, 1, 1);
    // Taken at its word, this lead would open a gap of nearly four thousand million numbers. The
    // engine expects PGM_MAX_RECEIVE_WINDOW of them at most, and the higher lead and the far data
    // packet that follow add none.
    remote.spm(1, 0xF0000000u);
    remote.spm(1, 0xF0000001u);
    remote.data(0xF0000002u, 1, 2);
    world.advance(0.1);
    EXPECT_EQ(world.errorCount(PGM_ERR_EXPECTED), PGM_MAX_RECEIVE_WINDOW);
    // Delivery still works for the numbers inside the window.
    remote.data(2, 1, 2, PGM_RDATA);
    EXPECT_EQ(world.got(), (std::vector<zinq_u32>{1, 2}));
}

// Another host copies a source's identity off the wire and, from its own address, claims a
// trailing edge 100 000 000 ahead (SPM) or a sequence number as far (ODATA): neither is taken
// for the source, whose stream goes on whole.
TEST(PgmReceiver, PacketsNamingASourceFromAnotherAddressAreNotTakenForIt)
{
    for (bool spm : {true, false}) {
        ReceiverWorld world;
        Remote remote;
        remote.data(1, 1, 1);
        Remote forger = remote;
        forger.from = inet_addr("10.231.0.66");
        if (spm) forger.spm(100000000, 100000001);
        else forger.data(100000000, 100000000, 99);
        remote.data(2, 1, 2);
        remote.data(3, 1, 3);
        // A second is well past the NAK back-off, so a gap opened by the forged packet would have
        // been reported by now.
        world.advance(1);
        EXPECT_EQ(world.got(), (std::vector<zinq_u32>{1, 2, 3})) << spm;
        EXPECT_EQ(world.errorCount(PGM_ERR_LOST), 0u) << spm;
        EXPECT_EQ(world.errorCount(PGM_ERR_EXPECTED), 0u) << spm;
    }
}

TEST(PgmReceiver, SilentSourcesExpireAndTheirNumberIsBounded)
{
    ReceiverWorld world;
    world.reliability = 10;
    Remote remote;
    remote.data(1, 1, 1);
    EXPECT_EQ(_qzdPgm_ReceiverCount(), 1u);
    // A group of 0 matches any group.
    EXPECT_TRUE(_qzdPgm_HasSession(htons(7550), 0, remote.id.gsi));
    world.advance(65);
    EXPECT_EQ(_qzdPgm_ReceiverCount(), 1u);
    world.advance(6);
    EXPECT_EQ(_qzdPgm_ReceiverCount(), 0u);

    // All these sessions come from one address and differ in the session id alone, which is enough
    // to make each a receiver of its own until the limit is reached.
    for (zinq_u32 i = 0; i < PGM_MAX_RECEIVERS + 50; i++) {
        remote.id.sessionId = 1000 + i;
        remote.spm(1, 0);
    }
    EXPECT_EQ(_qzdPgm_ReceiverCount(), PGM_MAX_RECEIVERS);
}

TEST(PgmReceiver, SessionQueriesMatchPortGroupAndSourceAndLeaveOwnSessionsOut)
{
    ReceiverWorld world;
    world.source("10.231.0.2", "239.1.2.3");
    Remote remote;
    remote.data(1, 1, 1);
    const zinq_ipport16 port = htons(7550);
    EXPECT_TRUE(_qzdPgm_HasSession(port, remote.group, remote.id.gsi));
    EXPECT_FALSE(_qzdPgm_HasSession(htons(7551), remote.group, remote.id.gsi));
    EXPECT_FALSE(_qzdPgm_HasSession(port, inet_addr("239.9.9.9"), remote.id.gsi));
    EXPECT_FALSE(_qzdPgm_HasSession(port, remote.group, inet_addr("10.231.0.8")));
    // The group is left open here, so the answer can only be due to the address being that of this
    // world's own source.
    EXPECT_FALSE(_qzdPgm_HasSession(port, 0, inet_addr("10.231.0.2"))); // its own source
    EXPECT_EQ(_qzdPgm_TxSources(port), 1u);
}

// A network's destruction takes its sessions with it: the source of a send network, every
// receiver session of a receive network, and nothing of other networks.
TEST(PgmEngine, ANetworkGoesWithItsSessions)
{
    ReceiverWorld world;
    qzdNetworkRec *receive = world.networks[0];
    qzdNetworkRec *send = world.source("10.231.0.2", "239.1.2.3");
    Messages m({100});
    _qzdPgm_MulticastSend(send, m.messages());
    Remote one, two;
    two.id.sessionId = 78;
    one.data(1, 1, 1);
    two.data(1, 1, 1);
    EXPECT_EQ(_qzdPgm_ReceiverCount(), 2u);
    EXPECT_FALSE(_qzdPgm_IsWindowEmpty(send->port, 0));
    _qzdPgm_DestroyNetworkSessions(receive, ZINQ_FALSE);
    EXPECT_EQ(_qzdPgm_ReceiverCount(), 0u);
    // The send network shares port and group with the receive network, yet its window must survive
    // the destruction above.
    EXPECT_FALSE(_qzdPgm_IsWindowEmpty(send->port, 0));
    _qzdPgm_DestroyNetworkSessions(send, ZINQ_TRUE);
    // A port without a source counts as empty, so this alone does not prove the source gone; the
    // refused send below does.
    EXPECT_TRUE(_qzdPgm_IsWindowEmpty(send->port, 0));
    // Sending on it now finds no source.
    EXPECT_NE(_qzdPgm_MulticastSend(send, m.messages()), ZINQ_OK);
}

TEST(PgmReceiver, PacketsOfPortsWithoutNetworkMakeNoSession)
{
    World world; // no receive network
    Remote remote;
    remote.data(1, 1, 1);
    remote.spm(1, 1);
    EXPECT_EQ(_qzdPgm_ReceiverCount(), 0u);
    EXPECT_TRUE(world.delivered.empty());
}

// Source and receiver through a lossy wire: every message arrives once and in order.
TEST(PgmEngine, EveryMessageArrivesOnceInOrderThroughRandomLoss)
{
    for (zinq_u32 seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        ReceiverWorld world;
        world.reliability = 60;
        qzdNetworkRec *send = world.source("10.231.0.1", "239.1.2.3");
        unsigned state = seed;
        // rand_r with a state of its own makes the losses of a seed repeat from run to run. SPMs,
        // NAKs, confirms and repairs are dropped as well as data.
        world.drop = [&](const Sent &) { return rand_r(&state) % 5 == 0; }; // 20% both ways
        std::vector<zinq_u32> expected;
        zinq_u32 number = 1;
        for (int round = 0; round < 40; round++) {
            std::vector<zinq_u32> sizes;
            // Rounds 3, 10, 17 and so on begin with a message of 4000 bytes, which goes as three
            // fragments (1424 + 1424 + 1152), so losses hit fragments too.
            for (int i = 0; i < 10; i++) sizes.push_back(round % 7 == 3 && i == 0 ? 4000 : 60);
            Messages m(sizes, number);
            for (size_t i = 0; i < sizes.size(); i++) expected.push_back(number++);
            _qzdPgm_MulticastSend(send, m.messages());
            world.pump();
            world.advance(0.05, true);
        }
        // The rounds took 40 * 0.05 = 2 s, so the run ends at 42 s. That is below the 60 s after
        // which the source lets a packet go and the receiver gives up a gap, so every loss can
        // still be repaired.
        world.advance(40, true);
        EXPECT_EQ(world.got(), expected);
        EXPECT_EQ(world.errorCount(PGM_ERR_LOST), 0u);
        // Shows that packets really were lost and repaired; without it a wire that dropped nothing
        // would pass as well.
        EXPECT_GT(world.errorCount(PGM_ERR_REPAIRED), 0u);
    }
}

TEST(PgmEngine, ErrorTableRows)
{
    struct Row {
        zinq_u32 index;
        const char *description, *name, *errorClass;
    } rows[] = {
        {0, "dataloss: remote daemon already timed out the data", "DATALOSS.INBOUND.BCAST",
         "ERROR"},
        {1, "gap in incoming sequence number stream: expecting retransmission",
         "RETRANSMISSION.INBOUND.EXPECTED", "INFO"},
        {2, "satisfying packet retransmission request", "RETRANSMISSION.OUTBOUND.SENT", "INFO"},
        {3, "dataloss: remote daemon did not acknowledge our transmission",
         "DATALOSS.OUTBOUND.PTP", "ERROR"},
        {4, "dataloss: remote daemon did not satisfy our retransmission requests",
         "DATALOSS.INBOUND.PTP", "ERROR"},
        {5, "unknown pgm error", "UNKNOWN_PGM_ERROR", "ERROR"},
        {1000, "unknown pgm error", "UNKNOWN_PGM_ERROR", "ERROR"},
    };
    for (const Row &r : rows) {
        const char *errorClass = nullptr, *name = nullptr, *description = nullptr;
        // The description comes back both as the result and through the last pointer, and both
        // must carry the same text. Index 5 and the far larger 1000 give the same row, so any
        // index past the known ones needs no check by the caller.
        EXPECT_STREQ(_qzdPgm_DescribeError(r.index, &errorClass, &name, &description),
                     r.description);
        EXPECT_STREQ(description, r.description);
        EXPECT_STREQ(name, r.name);
        EXPECT_STREQ(errorClass, r.errorClass);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
