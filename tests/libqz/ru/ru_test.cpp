// The reliable unicast engine on an explicit clock and network: packing, reassembly, in-order
// delivery, the connection state machine, retransmission and loss reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "libqz/ru/rufake.h"
#include "support/corpus.h"

// Found by argument-dependent lookup, so beside the type.
namespace rufake {

// EXPECT_EQ on a whole vector of messages comes down to this comparison, so subject, payload,
// count and order all have to match for a delivery check to pass.
bool operator==(const Message &a, const Message &b)
{
    return a.subject == b.subject && a.payload == b.payload;
}

// googletest calls this when a comparison fails. It prints the size and a number instead of the
// payload, which can run to thousands of bytes.
void PrintTo(const Message &m, std::ostream *os)
{
    *os << m.subject << " [" << m.payload.size() << " bytes";
    // The number is read big-endian from bytes 2 and 3, so 0x01 0x2C prints as #300. The casts to
    // unsigned char stop bytes from 0x80 up being sign-extended, and a payload under 4 bytes is
    // printed without a number.
    if (m.payload.size() >= 4) {
        unsigned n = (static_cast<unsigned char>(m.payload[2]) << 8) |
                     static_cast<unsigned char>(m.payload[3]);
        *os << ", #" << n;
    }
    *os << "]";
}

} // namespace rufake

namespace ZINQ_TEST_UNIT {

namespace {

using namespace rufake;
using Bytes = std::vector<zinq_u8>;

// A subject that the engines opened through the World deliver. Tests that need an undelivered
// message pass another one, such as ORDERS.IBM.
constexpr const char *kInbox = "_INBOX.test.1";
constexpr zinq_ipaddr32 kLoopback = 0x7F000001u;

// The size given here is that of the payload alone. The image on the wire is larger by the subject
// and framing, so tests that depend on packet limits use sized() instead.
Message msg(int n, size_t payloadSize, const char *subject = kInbox)
{
    return {subject, payload(n, payloadSize)};
}

// A message whose image is exactly `size` bytes.
Message sized(int n, zinq_u32 size)
{
    // The image size of the message with an empty payload is the fixed overhead, and the payload
    // then fills what is left. The size asked for must not be below that overhead, or the unsigned
    // subtraction wraps. The smallest used here is 30.
    Message m{kInbox, ""};
    m.payload = payload(n, size - imageSize(m));
    return m;
}

// Sends without asking the engine to hold short packets back. With oneBuffer the images lie one
// after another in a single buffer, otherwise makeList builds the list, so both layouts can be run
// through the same checks.
zinq_status sendTo(_zinqTcp from, zinq_ipport16 port, const std::vector<Message> &ms,
                   bool oneBuffer = false)
{
    _zinqDpa list;
    if (oneBuffer) {
        _zinqBuffer b = makeImages(ms);
        list = shellsOver(b);
        // The list is used after this release, so the shells have to keep the buffer alive
        // themselves.
        _zinqBuffer_Release(b);
    } else {
        list = makeList(ms);
    }
    zinq_status s = _zinqTcp_Send(from, kLoopback, port, list, ZINQ_FALSE);
    // The list is freed whatever the status was, so neither a queued nor a refused message may
    // depend on the shells once the send has returned.
    freeList(list);
    return s;
}

// Gives the images back to back, the form they have in a packet's data. It serves both as the
// expected content of a sent packet and as the data of packets the test plays itself.
Bytes imagesOf(const std::vector<Message> &ms)
{
    _zinqBuffer b = makeImages(ms);
    // The bytes are copied out because the buffer is released before the return.
    Bytes out(b->data, b->data + b->size);
    _zinqBuffer_Release(b);
    return out;
}

// Picks packets by the sender's port, in the order they were sent. A resend is a further entry,
// and so is a packet the network then lost, so exact counts need a run where nothing has to be
// repeated.
std::vector<Sent> dataSentBy(const World &w, _zinqTcp engine)
{
    std::vector<Sent> out;
    for (const auto &s : w.log)
        if (s.from == _zinqTcp_GetPort(engine) && s.isData()) out.push_back(s);
    return out;
}

// Unlike dataSentBy this does not restrict itself to data packets, so the predicate has to test
// for isData() where that matters.
int countSent(const World &w, _zinqTcp engine, const std::function<bool(const Sent &)> &which)
{
    int n = 0;
    for (const auto &s : w.log)
        if (s.from == _zinqTcp_GetPort(engine) && which(s)) ++n;
    return n;
}

// ---- Two engines -------------------------------------------------------------------------------

TEST(RuEngine, HandshakeNumbersTheFirstDataPacketTwo)
{
    World w;
    Sink sa, sb;
    _zinqTcp a = w.open(&sa), b = w.open(&sb);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // No connection exists yet, so this send starts the handshake and the message waits in the
    // queue until the SYN-ACK arrives.
    ASSERT_EQ(sendTo(a, _zinqTcp_GetPort(b), {msg(1, 10)}), ZINQ_OK);
    w.settle();

    // The fatal assertion leaves the test before the next line can index past the end of a shorter
    // log.
    ASSERT_GE(w.log.size(), 4u);
    const Sent &syn = w.log[0], &synAck = w.log[1], &data = w.log[2], &ack = w.log[3];
    EXPECT_TRUE(syn.is(ZINQTCP_FLAG_SYN));
    // The SYN itself uses up number 1, which is why the first data packet below is number 2. The
    // acknowledgement and the destination instance are 0 because nothing is known of the peer yet.
    EXPECT_EQ(syn.header.src_seq, 1u);
    EXPECT_EQ(syn.header.ack_seq, 0u);
    EXPECT_EQ(syn.header.dst_inst, 0u);
    EXPECT_NE(syn.header.src_inst, 0u);
    EXPECT_EQ(syn.header.wnd_size, 32);

    EXPECT_EQ(synAck.from, _zinqTcp_GetPort(b));
    EXPECT_TRUE(synAck.is(ZINQTCP_FLAG_SYN));
    // An acknowledgement names the next number expected, not the last one received: the SYN was 1,
    // so this is 2.
    EXPECT_EQ(synAck.header.ack_seq, 2u);
    EXPECT_EQ(synAck.header.dst_inst, syn.header.src_inst);
    EXPECT_EQ(synAck.header.src_seq, 1u);

    EXPECT_EQ(data.from, _zinqTcp_GetPort(a));
    EXPECT_EQ(data.header.flag, 0);
    EXPECT_EQ(data.header.src_seq, 2u);
    EXPECT_EQ(data.header.ack_seq, 2u);
    EXPECT_EQ(data.header.src_inst, syn.header.src_inst);
    // Once both sides have answered, a packet carries both instances, each learned from the other
    // side's SYN.
    EXPECT_EQ(data.header.dst_inst, synAck.header.src_inst);

    EXPECT_EQ(ack.from, _zinqTcp_GetPort(b));
    EXPECT_FALSE(ack.isData());
    // Data packet 2 has arrived, so 3 is expected next.
    EXPECT_EQ(ack.header.ack_seq, 3u);
    EXPECT_EQ(ack.header.src_seq, 1u); // an ACK carries the last number used

    EXPECT_EQ(sb.messages, std::vector<Message>{msg(1, 10)});
    EXPECT_EQ(w.connection(a, _zinqTcp_GetPort(b))->state, ZINQTCP_ESTABLISHED);
    EXPECT_EQ(w.connection(b, _zinqTcp_GetPort(a))->state, ZINQTCP_ESTABLISHED);
}

TEST(RuEngine, PacketSizesAndFragments)
{
    struct Case {
        zinq_u32 image;
        std::vector<zinq_u32> packets; // data bytes of each packet
    };
    // A packet without a fragment option holds up to 1432 data bytes, one with it 1412. An image
    // of 1433 bytes therefore becomes 1412 + 21 and not 1432 + 1, while 1432 still goes whole.
    const Case cases[] = {
        {1432, {1432}},
        {1433, {1412, 21}},
        {1412 * 3, {1412, 1412, 1412}},
        {1412 * 3 + 1, {1412, 1412, 1412, 1}},
    };
    for (const auto &c : cases) {
        World w;
        Sink sa, sb;
        _zinqTcp a = w.open(&sa), b = w.open(&sb);
        Message m = sized(7, c.image);
        ASSERT_EQ(sendTo(a, _zinqTcp_GetPort(b), {m}), ZINQ_OK);
        w.settle();
        std::vector<Sent> data = dataSentBy(w, a);
        ASSERT_EQ(data.size(), c.packets.size()) << c.image;
        for (size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(data[i].data.size(), c.packets[i]) << c.image << " packet " << i;
            EXPECT_EQ(data[i].fragment, c.packets.size() > 1) << c.image;
            // The option is only filled in for fragments, so the checks below do not apply to a
            // message sent whole.
            if (!data[i].fragment) continue;
            EXPECT_EQ(data[i].opt.tlen, c.image);
            // Offsets are multiples of 1412, so packet 2 of a message starts at byte 2824. With
            // first_seq shared by all fragments, a packet's number equals first_seq plus its
            // offset divided by 1412.
            EXPECT_EQ(data[i].opt.offset, i * 1412u);
            EXPECT_EQ(data[i].opt.first_seq, data[0].header.src_seq);
            EXPECT_EQ(data[i].header.src_seq, data[0].header.src_seq + i);
        }
        EXPECT_EQ(sb.messages, std::vector<Message>{m}) << c.image;
    }
}

TEST(RuEngine, SmallMessagesShareAPacketWhileItWaits)
{
    // The connection is still opening, so everything waits in the send queue.
    for (bool oneBuffer : {true, false}) {
        // Each layout gets a new world, because on an established connection the first message
        // could leave before the others joined it.
        World w;
        Sink sa, sb;
        _zinqTcp a = w.open(&sa), b = w.open(&sb);
        zinq_ipport16 to = _zinqTcp_GetPort(b);
        Message m700a = sized(1, 700), m700b = sized(2, 700), m30 = sized(3, 30),
                m40 = sized(4, 40);
        // The sizes are chosen around the 1432 limit: 700 + 700 + 30 = 1430 fits in one packet,
        // and the 40 bytes after it would make 1470, so they start a second.
        ASSERT_EQ(sendTo(a, to, {m700a, m700b}, oneBuffer), ZINQ_OK);
        ASSERT_EQ(sendTo(a, to, {m30}), ZINQ_OK);
        ASSERT_EQ(sendTo(a, to, {m40}), ZINQ_OK);
        w.settle();
        std::vector<Sent> data = dataSentBy(w, a);
        ASSERT_EQ(data.size(), 2u) << oneBuffer;
        // The message of 30 came in a later send than the two of 700, so this shows that a waiting
        // packet is filled up across calls.
        EXPECT_EQ(data[0].data, imagesOf({m700a, m700b, m30})) << oneBuffer;
        EXPECT_EQ(data[1].data, imagesOf({m40})) << oneBuffer;
        EXPECT_EQ(sb.messages, (std::vector<Message>{m700a, m700b, m30, m40})) << oneBuffer;
    }
}

TEST(RuEngine, SendRefusesAnEmptyListAndAnInvalidEngine)
{
    World w;
    Sink s;
    _zinqTcp a = w.open(&s);
    _zinqDpa empty = _zinqDpa_Create(1);
    EXPECT_EQ(_zinqTcp_Send(a, kLoopback, 9, empty, ZINQ_FALSE), ZINQ_NO_MEMORY);
    // The list is empty here too, yet the status is the one for the engine, so the engine is
    // checked before the list.
    EXPECT_EQ(_zinqTcp_Send(nullptr, kLoopback, 9, empty, ZINQ_FALSE), ZINQ_INVALID_TRANSPORT);
    _zinqDpa_Destroy(empty);
    // A refused send must not leave a trace on the network, not even a SYN.
    EXPECT_TRUE(w.log.empty());
    EXPECT_EQ(_zinqTcp_IsValid(a), ZINQ_TRUE);
    EXPECT_NE(_zinqTcp_GetPort(a), 0);
}

TEST(RuEngine, UndecodableDatagramsGetNoAnswer)
{
    World w;
    Sink s;
    _zinqTcp a = w.open(&s);
    // The arguments are source instance, destination instance, number, acknowledgement and flag.
    // The values 0x777 and 9 come back in the reset checked below.
    _zinqTcp_packet p = packet(0x777, 0x888, 5, 9, 0);
    Bytes good(_zinqTcp_PacketSize(&p));
    _zinqTcp_PacketToBytes(&p, good.data());
    // One datagram lacks its last byte and the other has a single bit flipped, so the length check
    // and the checksum are each tried alone.
    Bytes shortOne(good.begin(), good.end() - 1);
    Bytes badSum(good);
    badSum[3] ^= 1;
    w.injectBytes(a, 50002, shortOne);
    w.injectBytes(a, 50002, badSum);
    EXPECT_TRUE(w.log.empty());

    // A sound packet for a connection that does not exist is answered with a reset.
    w.injectBytes(a, 50002, good);
    ASSERT_EQ(w.log.size(), 1u);
    EXPECT_TRUE(w.log[0].is(ZINQTCP_FLAG_RST));
    EXPECT_EQ(w.log[0].to, 50002);
    // The reset takes its number from the offending packet's acknowledgement and addresses the
    // instance that sent it. Its own instance is 0 since there is no connection to take one from.
    EXPECT_EQ(w.log[0].header.src_seq, 9u);
    EXPECT_EQ(w.log[0].header.dst_inst, 0x777u);
    EXPECT_EQ(w.log[0].header.src_inst, 0u);
}

TEST(RuEngine, MessageObjectsTravelWithTheirEnvelope)
{
    World w(1, true);
    Sink sa, sb;
    _zinqTcp a = w.open(&sa), b = w.open(&sb);
    // The second message has a subject outside the prefix and is large enough to be sent in
    // fragments. The last begins with the same letters as the prefix but continues with other
    // ones, so a plain comparison of leading characters would wrongly let it through.
    const std::vector<Message> sent = {
        msg(1, 10),
        msg(2, 3000, "ORDERS.IBM"),
        msg(3, 5000),
        msg(4, 0, "_INBOX.test.x.y"),
        msg(5, 20, "_INBOX.tester.1"),
    };
    _zinqDpa list = makeMsgList(sent);
    ASSERT_EQ(_zinqTcp_Send(a, kLoopback, _zinqTcp_GetPort(b), list, ZINQ_FALSE), ZINQ_OK);
    freeMsgList(list); // the engine keeps the images, not the shells
    w.settle();
    EXPECT_EQ(sb.messages, (std::vector<Message>{sent[0], sent[2], sent[3]}));
    // Messages dropped for their subject were received in full, so they do not count as losses.
    EXPECT_TRUE(sb.losses.empty());
}

TEST(RuEngine, ShortPacketsWaitForCompanyWhenAsked)
{
    World w;
    Sink sa, sb;
    _zinqTcp a = w.open(&sa), b = w.open(&sb);
    zinq_ipport16 pb = _zinqTcp_GetPort(b);
    // This first message gets the handshake out of the way. Otherwise the later ones would be held
    // back by the opening connection and the test would prove nothing about the wait.
    ASSERT_EQ(sendTo(a, pb, {msg(1, 10)}), ZINQ_OK);
    w.settle();
    size_t before = dataSentBy(w, a).size();

    auto sendWaiting = [&](const Message &m) {
        _zinqDpa list = makeList({m});
        EXPECT_EQ(_zinqTcp_Send(a, kLoopback, pb, list, ZINQ_TRUE), ZINQ_OK);
        freeList(list);
    };
    sendWaiting(msg(2, 100));
    sendWaiting(msg(3, 200));
    w.settle();
    EXPECT_EQ(dataSentBy(w, a).size(), before);
    // The send-wait timer lets them go together.
    w.run(0.2);
    std::vector<Sent> data = dataSentBy(w, a);
    // Exactly one packet more, although two sends were made: the second message joined the first
    // while it waited.
    ASSERT_EQ(data.size(), before + 1);
    EXPECT_EQ(data.back().data, imagesOf({msg(2, 100), msg(3, 200)}));
    EXPECT_EQ(sb.messages, (std::vector<Message>{msg(1, 10), msg(2, 100), msg(3, 200)}));
}

// ---- One engine and a peer played by the test
// -----------------------------------------------------

class RuPeer : public ::testing::Test {
protected:
    // No engine is opened on this port. What the engine sends to it collects in the world's
    // peerInbox, where the test reads it.
    static constexpr zinq_ipport16 kPeer = 50001;
    // The instance the played peer gives in its SYN. Later packets have to repeat it to belong to
    // the same connection.
    static constexpr zinq_u32 kPeerInst = 0x00500000;

    void SetUp() override { reset(); }

    // A fresh world with the engine in it.
    void reset()
    {
        e = nullptr;
        // The old world goes before the sink is cleared, because its engine was opened with a
        // pointer to that sink.
        world.reset();
        sink = Sink{};
        world = std::make_unique<World>();
        w = world.get();
        e = w->open(&sink);
        ASSERT_NE(e, nullptr);
    }

    // Indexing creates an empty queue for a port that has received nothing, so this can be called
    // before the first packet.
    std::deque<Sent> &inbox() { return w->peerInbox[kPeer]; }
    // Looks the connection up on each call and gives null once it has ended. Tests should call it
    // again after letting time or packets pass, since a stored pointer may outlive the connection.
    _zinqTcp_connection conn() { return w->connection(e, kPeer); }

    // The peer opens with a SYN numbered 1; the engine's SYN-ACK tells its instance.
    void acceptFromPeer()
    {
        // The destination instance and the acknowledgement are 0 because the peer has heard
        // nothing from the engine yet.
        w->inject(e, kPeer, packet(kPeerInst, 0, 1, 0, ZINQTCP_FLAG_SYN));
        w->settle();
        ASSERT_FALSE(inbox().empty());
        const Sent &synAck = inbox().back();
        ASSERT_TRUE(synAck.is(ZINQTCP_FLAG_SYN));
        // peerSends() puts this instance in every packet, so a test has to go through
        // acceptFromPeer(), connectToPeer() or set it by hand before using that helper. After this
        // method the engine is still in SYN_RCVD; the peer's next packet, with its default
        // acknowledgement of 2, completes the handshake.
        inst = synAck.header.src_inst;
        inbox().clear();
    }

    // The engine opens towards the peer with a send; the peer answers with a SYN-ACK
    // numbered 1.
    void connectToPeer(const std::vector<Message> &ms)
    {
        ASSERT_EQ(sendTo(e, kPeer, ms), ZINQ_OK);
        w->settle();
        ASSERT_FALSE(inbox().empty());
        // A copy, since the inbox is cleared below while the header is still needed.
        const Sent syn = inbox().front();
        ASSERT_TRUE(syn.is(ZINQTCP_FLAG_SYN));
        inst = syn.header.src_inst;
        inbox().clear();
        w->inject(e, kPeer, packet(kPeerInst, inst, 1, syn.header.src_seq + 1, ZINQTCP_FLAG_SYN));
        w->settle();
    }

    // A packet from the peer numbered `seq`.
    void peerSends(zinq_u64 seq, const Bytes &data, zinq_u64 ack = 2, zinq_u8 flag = 0,
                   const _zinqTcp_fragOpt *frag = nullptr)
    {
        // A packet without data, such as a bare acknowledgement or a FIN, carries no buffer at
        // all.
        _zinqBuffer b =
            data.empty() ? nullptr : _zinqBuffer_Create(static_cast<zinq_u32>(data.size()));
        if (b != nullptr) memcpy(b->data, data.data(), data.size());
        _zinqTcp_packet p =
            packet(kPeerInst, inst, seq, ack, flag, b, static_cast<zinq_u32>(data.size()));
        // The option length in the header tells the engine that a fragment option is present, so
        // it is set together with the option itself.
        if (frag != nullptr) {
            p.header.opt_len = ZINQTCP_FRAGOPT_SIZE;
            p.opt = *frag;
        }
        w->inject(e, kPeer, p);
        _zinqBuffer_Release(b);
        // Everything the packet sets off has happened when this returns, so a test can check the
        // inbox, the sink and the connection straight away.
        w->settle();
    }

    // A datagram of the peer: its number, data and fragment option.
    struct Chunk {
        // Every chunk takes one number of its own, fragments included. The option below has a
        // meaning only when fragment is true.
        zinq_u64 seq;
        Bytes data;
        bool fragment;
        _zinqTcp_fragOpt opt;
    };

    // The chunks a sender makes of `images` starting at number `seq`.
    static std::vector<Chunk> cutInto(const Bytes &image, zinq_u64 &seq)
    {
        // Cuts as the engine does, with 1432 bytes for a whole image and 1412 for a fragment. The
        // number is taken by reference and left at the next free one, so successive calls number a
        // continuous stream.
        std::vector<Chunk> out;
        if (image.size() <= 1432) {
            out.push_back({seq++, image, false, {}});
            return out;
        }
        // Kept before the loop advances the number, because every fragment's option names the
        // first fragment.
        zinq_u64 first = seq;
        for (size_t at = 0; at < image.size(); at += 1412) {
            // The last piece holds only the remainder: an image of 3100 bytes would give 1412,
            // 1412 and 276.
            size_t n = std::min<size_t>(1412, image.size() - at);
            _zinqTcp_fragOpt o{static_cast<zinq_u32>(image.size()), first,
                               static_cast<zinq_u32>(at)};
            out.push_back({seq++, Bytes(image.begin() + at, image.begin() + at + n), true, o});
        }
        return out;
    }

    // Passes the option on for a fragment only. The acknowledgement stays at 2, which covers the
    // engine's SYN-ACK and nothing after it.
    void peerSends(const Chunk &p)
    {
        peerSends(p.seq, p.data, 2, 0, p.fragment ? &p.opt : nullptr);
    }

    // Owns the engine's surroundings; w is a plain pointer to the same object and changes with
    // each reset().
    std::unique_ptr<World> world;
    World *w = nullptr;
    Sink sink;
    _zinqTcp e = nullptr;
    // The engine's instance, learned from its SYN or SYN-ACK and used as the destination of the
    // peer's packets.
    zinq_u32 inst = 0;
};

TEST_F(RuPeer, EveryArrivalOrderDeliversOnceAndInOrder)
{
    // Each inner list is the content of one image run. They give 1 + 3 + 1 + 2 + 1 = 8 chunks with
    // numbers 2 to 9, which leaves the next number at 10.
    const std::vector<std::vector<Message>> packets = {
        {msg(0, 100)},
        {msg(1, 3000)}, // three fragments
        {msg(2, 50), msg(3, 60)},
        {msg(4, 1500)}, // two fragments
        {msg(5, 10)},
    };
    std::vector<Message> expected;
    std::vector<Chunk> chunks;
    // Number 1 belongs to the peer's SYN.
    zinq_u64 seq = 2;
    for (const auto &ms : packets) {
        expected.insert(expected.end(), ms.begin(), ms.end());
        for (auto &p : cutInto(imagesOf(ms), seq)) chunks.push_back(p);
    }

    std::vector<std::vector<Chunk>> orders;
    orders.push_back(chunks);
    // In reverse order every chunk but the one numbered 2 has to be held, so nothing can be
    // delivered until the very last arrival.
    orders.emplace_back(chunks.rbegin(), chunks.rend());
    // A fixed seed, so that an order that fails can be run again by its index.
    std::mt19937 rng(42);
    for (int i = 0; i < 30; ++i) {
        std::vector<Chunk> order = chunks;
        std::shuffle(order.begin(), order.end(), rng);
        // Some chunks twice, somewhere later.
        for (int d = 0; d < 4; ++d) {
            // The copy goes in behind position `to`, which is never before the original. With 8
            // chunks and from = 5, `to` lies in 5 to 7 and the copy lands at index 6 to 8.
            size_t from = rng() % order.size();
            size_t to = from + rng() % (order.size() - from);
            order.insert(order.begin() + static_cast<long>(to) + 1, order[from]);
        }
        orders.push_back(order);
    }

    for (size_t i = 0; i < orders.size(); ++i) {
        World fresh;
        Sink s;
        reset();
        acceptFromPeer();
        // Each call settles before the next, so the chunks reach the engine in exactly this order.
        for (const Chunk &p : orders[i]) peerSends(p);
        EXPECT_EQ(sink.messages, expected) << "order " << i;
        EXPECT_TRUE(sink.losses.empty()) << "order " << i;
        // The window start is the next number expected. At 10 it shows that all chunks were
        // consumed and that the repeats did not advance it further.
        EXPECT_EQ(conn()->recv_wnd.start, seq) << "order " << i;
    }
}

TEST_F(RuPeer, UnknownPeersOpenOnlySoManyConnections)
{
    // Peer `i` plays from port kFirst + i with instance 0x100 + i.
    constexpr zinq_ipport16 kFirst = 20000;
    // Plays one SYN and returns the engine's instance from the SYN-ACK, or 0 when the engine did
    // not answer with one. A real instance is not 0, so the two cannot be confused.
    auto synFrom = [&](zinq_u32 i) {
        const zinq_ipport16 port = static_cast<zinq_ipport16>(kFirst + i);
        // Without this, an answer to an earlier SYN from the same port would pass for a new one.
        w->peerInbox[port].clear();
        w->inject(e, port, packet(0x100 + i, 0, 1, 0, ZINQTCP_FLAG_SYN));
        w->settle();
        const auto &got = w->peerInbox[port];
        return got.empty() || !got.back().is(ZINQTCP_FLAG_SYN) ? 0u : got.back().header.src_inst;
    };
    // Completes the handshake that synFrom() began and tells whether the connection is
    // established. It reads the last packet in that port's inbox, so synFrom(i) must have been
    // answered first.
    auto ackFrom = [&](zinq_u32 i, zinq_u32 engineInst) {
        const zinq_ipport16 port = static_cast<zinq_ipport16>(kFirst + i);
        const zinq_u64 synAckNumber = w->peerInbox[port].back().header.src_seq;
        w->inject(e, port, packet(0x100 + i, engineInst, 2, synAckNumber + 1, 0));
        w->settle();
        return w->connection(e, port) != nullptr &&
               w->connection(e, port)->state == ZINQTCP_ESTABLISHED;
    };

    // Handshakes left half-way: the first ZINQTCP_MAX_HALF_OPEN are answered, the next is not
    // and gets no connection.
    std::vector<zinq_u32> insts;
    for (zinq_u32 i = 0; i < ZINQTCP_MAX_HALF_OPEN; ++i) {
        insts.push_back(synFrom(i));
        ASSERT_NE(insts.back(), 0u) << i;
    }
    const zinq_u32 next = ZINQTCP_MAX_HALF_OPEN;
    // Refused in silence: the peer gets no packet that could serve as an answer to its SYN.
    EXPECT_EQ(synFrom(next), 0u);
    EXPECT_EQ(w->connection(e, static_cast<zinq_ipport16>(kFirst + next)), nullptr);
    // A peer the engine knows is still answered.
    EXPECT_EQ(synFrom(0), insts[0]);
    // One handshake finishes: its place is free again.
    ASSERT_TRUE(ackFrom(0, insts[0]));
    // The same peer that was turned away is accepted now, so the refusal left nothing behind that
    // would block it.
    EXPECT_NE(synFrom(next), 0u);

    // Finished handshakes, up to ZINQTCP_MAX_PEER_CONNECTIONS of them.
    reset();
    // Each handshake is finished before the next begins. At most one is half-open at a time, so
    // what stops the next peer is the limit on connections and not the one on half-open
    // handshakes.
    for (zinq_u32 i = 0; i < ZINQTCP_MAX_PEER_CONNECTIONS; ++i) {
        const zinq_u32 engineInst = synFrom(i);
        ASSERT_NE(engineInst, 0u) << i;
        ASSERT_TRUE(ackFrom(i, engineInst)) << i;
    }
    EXPECT_EQ(synFrom(ZINQTCP_MAX_PEER_CONNECTIONS), 0u);
    // The engine's own sends open connections whatever the peers did.
    const zinq_ipport16 own = static_cast<zinq_ipport16>(kFirst + ZINQTCP_MAX_PEER_CONNECTIONS + 1);
    ASSERT_EQ(sendTo(e, own, {msg(1, 10)}), ZINQ_OK);
    w->settle();
    ASSERT_FALSE(w->peerInbox[own].empty());
    EXPECT_TRUE(w->peerInbox[own].front().is(ZINQTCP_FLAG_SYN));
}

TEST_F(RuPeer, SizeWordsFromThePeerAreBounded)
{
    const Message a = msg(1, 20), c = msg(3, 20);
    // Puts raw bytes behind one sound message, at the place where the engine looks for the next
    // message's size word.
    auto withTail = [&](const Bytes &tail) {
        Bytes b = imagesOf({a});
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    Bytes twoMessages = imagesOf({a, msg(2, 20)});
    struct Case {
        const char *name;
        Bytes data;
        std::vector<Message> delivered;
    };
    // The size word is 4 bytes, big-endian: 0, 0, 0x13, 0x88 means 5000, far more than the 10
    // bytes the tail holds. In every case but the first, the sound message is still delivered and
    // the rest of the packet ignored.
    const Case cases[] = {
        {"two messages", twoMessages, {a, msg(2, 20)}},
        {"size 0 ends the list", withTail({0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), {a}},
        {"size below 8", withTail({0, 0, 0, 4, 9, 9, 9, 9, 0, 0, 0, 4}), {a}},
        {"size 1", withTail({0, 0, 0, 1, 9, 9, 9, 9}), {a}},
        {"size beyond the data", withTail({0, 0, 0x13, 0x88, 0, 0, 0, 0, 1, 2}), {a}},
        {"fewer than 8 bytes left", withTail({0, 0, 0}), {a}},
    };
    for (const auto &k : cases) {
        reset();
        acceptFromPeer();
        peerSends(2, k.data);
        peerSends(3, imagesOf({c}));
        // Message c travels in the next packet. Its arrival shows that a bad tail costs only the
        // rest of its own packet and not the connection.
        std::vector<Message> expected = k.delivered;
        expected.push_back(c);
        EXPECT_EQ(sink.messages, expected) << k.name;
    }
}

TEST_F(RuPeer, FragmentsOutsideTheirPlaceAreRefused)
{
    Bytes image = imagesOf({msg(9, 3000)});
    const auto total = static_cast<zinq_u32>(image.size());
    zinq_u64 seq = 2;
    // The image gives three fragments with numbers 2 to 4, and seq is left at 5 for the message
    // that follows them.
    std::vector<Chunk> chunks = cutInto(image, seq);
    // `lost`: the bytes of each loss report, 0 where any count will do. A spoilt first number
    // names another message: the real one, whose first fragment that was, is given up too
    // once its next fragment comes.
    struct Case {
        const char *name;
        // Changes the option or the data of a copy of the first fragment, and the other two are
        // sent as they were cut.
        std::function<void(_zinqTcp_fragOpt &, Bytes &)> spoil;
        std::vector<zinq_u32> lost;
    };
    // The place of a fragment follows from its number. Packet 2 at offset 0 must name 2 as its
    // first number; if it names 3, it contradicts itself and is refused.
    const Case cases[] = {
        {"total above the largest message",
         [](_zinqTcp_fragOpt &o, Bytes &) { o.tlen = ZINQTCP_MAX_MESSAGE + 1; },
         {ZINQTCP_MAX_MESSAGE + 1}},
        {"total of 4 GiB", [](_zinqTcp_fragOpt &o, Bytes &) { o.tlen = 0xFFFFFFFFu; },
         {0xFFFFFFFFu}},
        {"first number that does not match the offset",
         [](_zinqTcp_fragOpt &o, Bytes &) { o.first_seq += 1; }, {total, total}},
        {"short fragment that is not the last", [](_zinqTcp_fragOpt &, Bytes &d) { d.resize(100); },
         {total}},
        {"offset off the fragment grid", [](_zinqTcp_fragOpt &o, Bytes &) { o.offset = 7; },
         {total}},
        {"first number far ahead", [](_zinqTcp_fragOpt &o, Bytes &) { o.first_seq += 1000000; },
         {total, total}},
        {"first number at the end of the numbers",
         [](_zinqTcp_fragOpt &o, Bytes &) { o.first_seq = ~zinq_u64{0} - 5; }, {total, total}},
    };
    for (const auto &k : cases) {
        reset();
        acceptFromPeer();
        Chunk bad = chunks[0];
        k.spoil(bad.opt, bad.data);
        peerSends(bad);
        // The refused packet moves the window past itself only.
        EXPECT_EQ(conn()->recv_wnd.start, bad.seq + 1) << k.name;
        // The remaining fragments are sound but belong to a message whose first piece is gone.
        // They must not bring about a delivery.
        for (size_t i = 1; i < chunks.size(); ++i) peerSends(chunks[i]);
        EXPECT_TRUE(sink.messages.empty()) << k.name;
        // With the first number intact, the later fragments name the message already given up, so
        // the loss is reported once. With a spoilt first number there are two messages to report.
        ASSERT_EQ(sink.losses.size(), k.lost.size()) << k.name;
        for (size_t i = 0; i < k.lost.size(); ++i) {
            EXPECT_EQ(sink.losses[i].direction, ZINQTCP_LOST_INBOUND) << k.name;
            EXPECT_EQ(sink.losses[i].bytes, k.lost[i]) << k.name << " " << i;
        }
        // The connection goes on with the next message.
        peerSends(seq, imagesOf({msg(10, 30)}));
        EXPECT_EQ(sink.messages, std::vector<Message>{msg(10, 30)}) << k.name;
    }
}

TEST_F(RuPeer, ReassemblyHoldsOnlyMessagesThatCanStillComplete)
{
    acceptFromPeer();
    zinq_u64 lost = 0;
    auto lostSoFar = [&] {
        zinq_u64 sum = 0;
        for (const Loss &l : sink.losses) sum += l.bytes;
        return sum;
    };
    // In-order first fragments of messages that never go on: each takes the number the one
    // before needed next, which can then never be whole.
    constexpr zinq_u32 kTotal = 100000;
    constexpr int kMessages = 300;
    Bytes first(ZINQTCP_FRAGMENT_SIZE, 0x5A);
    for (int i = 0; i < kMessages; ++i) {
        const zinq_u64 seq = 2 + static_cast<zinq_u64>(i);
        // Message i starts at number 2 + i and would need 3 + i next, but that number is used by
        // the first fragment of message i + 1.
        _zinqTcp_fragOpt o{kTotal, seq, 0};
        peerSends(seq, first, 2, 0, &o);
        ASSERT_LE(conn()->recv_store->nU, 1u) << i;
    }
    // The connection counts a message with its full announced size from the first fragment on:
    // 100000 are held although 1412 bytes arrived.
    EXPECT_EQ(conn()->recv_held, kTotal);
    lost = lostSoFar();
    // All but the last message have been given up, 299 times 100000 bytes.
    EXPECT_EQ(lost, zinq_u64{kTotal} * (kMessages - 1));
    for (const Loss &l : sink.losses) EXPECT_EQ(l.direction, ZINQTCP_LOST_INBOUND);
    // The connection goes on.
    zinq_u64 next = 2 + kMessages;
    peerSends(next, imagesOf({msg(1, 30)}));
    EXPECT_EQ(sink.messages, std::vector<Message>{msg(1, 30)});
    EXPECT_EQ(lostSoFar(), lost + kTotal); // the last one too, now behind the window
    EXPECT_EQ(conn()->recv_held, 0u);

    // Messages that may still complete, as large as a message can be, ahead in the window:
    // the connection holds no more than its bound and gives up (and counts) the rest.
    lost = lostSoFar();
    // The loop begins one past the start and leaves that number open, so the window cannot advance
    // and the fragments all stay ahead of it.
    const zinq_u64 start = conn()->recv_wnd.start;
    int refused = 0;
    for (zinq_u64 seq = start + 1; seq < start + 6; ++seq) {
        _zinqTcp_fragOpt o{ZINQTCP_MAX_MESSAGE, seq, 0};
        const size_t before = sink.losses.size();
        peerSends(seq, first, 2, 0, &o);
        // A refused message shows up as a new loss report, which is how the loop tells it from one
        // that was taken.
        if (sink.losses.size() > before) ++refused;
        ASSERT_LE(conn()->recv_held, ZINQTCP_MAX_REASSEMBLY);
    }
    // Each message is counted at the full ZINQTCP_MAX_MESSAGE, so the bound is used in whole
    // messages and the integer division gives how many fit.
    EXPECT_EQ(conn()->recv_held, (ZINQTCP_MAX_REASSEMBLY / ZINQTCP_MAX_MESSAGE) * ZINQTCP_MAX_MESSAGE);
    EXPECT_EQ(refused, 5 - static_cast<int>(ZINQTCP_MAX_REASSEMBLY / ZINQTCP_MAX_MESSAGE));
    EXPECT_EQ(lostSoFar(), lost + zinq_u64{ZINQTCP_MAX_MESSAGE} * refused);
}

TEST_F(RuPeer, MessagesGivenUpAreRememberedWithinABound)
{
    acceptFromPeer();
    // Fragments that fit nowhere, each naming a message of its own: every one is given up and
    // counted once, and the list of them stays bounded.
    Bytes data(ZINQTCP_FRAGMENT_SIZE, 1);
    // This has to be larger than ZINQTCP_MAX_GIVEN_UP, or the check of the bound in the loop could
    // not fail.
    constexpr int kHostile = 2000;
    for (int i = 0; i < kHostile; ++i) {
        _zinqTcp_fragOpt o{ZINQTCP_MAX_MESSAGE + 1, 1000000 + static_cast<zinq_u64>(i), 0};
        // Number 3 is used each time while 2 has not been sent. The window start stays at 2, so
        // each of these packets is still examined instead of being dropped as old.
        peerSends(3, data, 2, 0, &o);
        ASSERT_LE(conn()->bad_count, ZINQTCP_MAX_GIVEN_UP) << i;
    }
    EXPECT_EQ(sink.losses.size(), static_cast<size_t>(kHostile));
    // The latest are still known: a repeat is dropped without counting it again.
    _zinqTcp_fragOpt again{ZINQTCP_MAX_MESSAGE + 1, 1000000 + kHostile - 1, 0};
    // This repeats the option of the last round, first number 1001999, which a list that discards
    // its oldest entries still holds.
    peerSends(3, data, 2, 0, &again);
    EXPECT_EQ(sink.losses.size(), static_cast<size_t>(kHostile));
    // The connection still takes what comes in order.
    peerSends(2, imagesOf({msg(1, 30)}));
    EXPECT_EQ(sink.messages, std::vector<Message>{msg(1, 30)});
}

TEST_F(RuPeer, OnlyMessagesToTheInboxPrefixAreDelivered)
{
    acceptFromPeer();
    // The prefix must be followed by a dot and at least one more element. The bare prefix
    // _INBOX.test and the longer word _INBOX.testing.1 are both left out.
    const std::vector<Message> sent = {
        msg(1, 5, "_INBOX.test.1"),  msg(2, 5, "_INBOX.test.a.b"), msg(3, 5, "_INBOX.test"),
        msg(4, 5, "_INBOX.other.1"), msg(5, 5, "ORDERS.IBM"),      msg(6, 5, "_INBOX.testing.1"),
    };
    peerSends(2, imagesOf(sent));
    EXPECT_EQ(sink.messages, (std::vector<Message>{sent[0], sent[1]}));

    // Without a prefix nothing is delivered.
    Sink other;
    _zinqTcp bare = nullptr;
    // Opened directly and not through World::open(), so no inbox prefix is set on this engine.
    ASSERT_EQ(_zinqTcp_OpenWith(&bare, kLoopback, 0, nullptr, nullptr, &other, &kWorldEnv, w),
              ZINQ_OK);
    zinq_ipport16 port = 50009;
    w->inject(bare, port, packet(kPeerInst, 0, 1, 0, ZINQTCP_FLAG_SYN));
    // The SYN-ACK is the newest entry in the log, as the engine answers while the packet is being
    // injected.
    zinq_u32 bareInst = w->log.back().header.src_inst;
    Bytes image = imagesOf({sent[0]});
    _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(image.size()));
    memcpy(b->data, image.data(), image.size());
    w->inject(bare, port,
              packet(kPeerInst, bareInst, 2, 2, 0, b, static_cast<zinq_u32>(image.size())));
    _zinqBuffer_Release(b);
    EXPECT_TRUE(other.messages.empty());
    EXPECT_EQ(w->connection(bare, port)->recv_wnd.start, 3u); // taken, acknowledged, dropped
    // The test opened this engine itself, so it closes it here, while the world behind kWorldEnv
    // still exists.
    _zinqTcp_Close(bare, ZINQ_FALSE);
}

TEST_F(RuPeer, AFinAheadOfAGapIsConsumedWhenTheGapFills)
{
    acceptFromPeer();
    peerSends(2, imagesOf({msg(2, 10)}));
    peerSends(4, imagesOf({msg(4, 10)}));
    peerSends(5, {}, 2, ZINQTCP_FLAG_FIN);
    EXPECT_EQ(conn()->state, ZINQTCP_ESTABLISHED);
    // The FIN is remembered by its number while 3 is missing. Acting on it now would cut off a
    // message that is still on its way.
    EXPECT_EQ(conn()->fin_recv, 5u);
    EXPECT_EQ(sink.messages.size(), 1u);

    inbox().clear();
    // Number 3 closes the gap, so 3, the stored 4 and the FIN at 5 are all consumed in this one
    // step.
    peerSends(3, imagesOf({msg(3, 10)}));
    EXPECT_EQ(sink.messages, (std::vector<Message>{msg(2, 10), msg(3, 10), msg(4, 10)}));
    // CLOSE_WAIT with nothing to send goes straight on to its own FIN.
    ASSERT_NE(conn(), nullptr);
    EXPECT_EQ(conn()->state, ZINQTCP_LAST_ACK);
    ASSERT_FALSE(inbox().empty());
    const Sent fin = inbox().back();
    EXPECT_TRUE(fin.is(ZINQTCP_FLAG_FIN));
    // The FIN takes a number like a data packet: 5 is consumed and 6 is expected.
    EXPECT_EQ(fin.header.ack_seq, 6u);

    // The peer's acknowledgement of that FIN ends the connection.
    peerSends(6, {}, fin.header.src_seq + 1);
    EXPECT_EQ(conn(), nullptr);
}

TEST_F(RuPeer, ASynOfTheSameIncarnationIsAnsweredWithAnAck)
{
    acceptFromPeer();
    peerSends(2, imagesOf({msg(2, 10)}));
    zinq_u32 before = conn()->my_inst;
    inbox().clear();
    // The same instance and number as the first SYN, as when a late copy arrives. A restart here
    // would throw away a working connection.
    w->inject(e, kPeer, packet(kPeerInst, 0, 1, 0, ZINQTCP_FLAG_SYN));
    w->settle();
    ASSERT_EQ(inbox().size(), 1u);
    EXPECT_EQ(inbox()[0].header.flag, 0);
    EXPECT_FALSE(inbox()[0].isData());
    // The answer states the current position, number 2 being already received, and not the
    // position right after the handshake.
    EXPECT_EQ(inbox()[0].header.ack_seq, 3u);
    EXPECT_EQ(conn()->state, ZINQTCP_ESTABLISHED);
    EXPECT_EQ(conn()->my_inst, before);
}

TEST_F(RuPeer, ThreeDuplicateAcksTriggerOneFastRetransmission)
{
    std::vector<Message> ms;
    // Two images of 1000 bytes exceed the 1432 of a packet, so each message keeps a packet of its
    // own, numbered 2 to 7.
    for (int i = 0; i < 6; ++i) ms.push_back(sized(i, 1000)); // one packet each
    connectToPeer(ms);
    // Acknowledge packets as the window lets them out, up to 4.
    peerSends(1, {}, 3);
    // This is the first acknowledgement that names 4, so it is not a duplicate. The three that
    // follow in the loop are.
    peerSends(1, {}, 4);
    auto sentOf4 = [&] {
        return countSent(*w, e, [](const Sent &s) { return s.isData() && s.header.src_seq == 4; });
    };
    ASSERT_EQ(sentOf4(), 1);
    for (int dup = 1; dup <= 3; ++dup) peerSends(1, {}, 4);
    EXPECT_EQ(sentOf4(), 2);
    // The fourth and fifth duplicates must not set off another resend, or one lost packet would be
    // sent again for every acknowledgement that follows.
    peerSends(1, {}, 4);
    peerSends(1, {}, 4);
    EXPECT_EQ(sentOf4(), 2);
}

TEST_F(RuPeer, IdleConnectionFinishesAndLeavesAfterTimeWait)
{
    acceptFromPeer();
    peerSends(2, imagesOf({msg(2, 10)}));
    inbox().clear();
    // The idle timer needs one whole interval without a packet after the one that saw some.
    w->run(599);
    EXPECT_TRUE(inbox().empty());
    // Together with the 599 seconds before, this reaches 600, the point where the FIN goes out.
    // The first interval contained a packet and does not count as idle.
    w->run(1);
    ASSERT_EQ(inbox().size(), 1u);
    const Sent fin = inbox()[0];
    EXPECT_TRUE(fin.is(ZINQTCP_FLAG_FIN));
    EXPECT_EQ(conn()->state, ZINQTCP_FIN_WAIT_1);

    // One packet both acknowledges the engine's FIN and carries the peer's own, so the engine goes
    // from FIN_WAIT_1 directly to TIME_WAIT.
    peerSends(3, {}, fin.header.src_seq + 1, ZINQTCP_FLAG_FIN);
    EXPECT_EQ(conn()->state, ZINQTCP_TIME_WAIT);
    EXPECT_EQ(inbox().back().header.ack_seq, 4u);
    w->run(0.4);
    EXPECT_NE(conn(), nullptr);
    // The connection is still there after 0.4 seconds and gone after 0.5, so TIME_WAIT ends
    // between the two.
    w->run(0.1);
    EXPECT_EQ(conn(), nullptr);
}

TEST_F(RuPeer, ASendInTimeWaitStartsANewIncarnation)
{
    acceptFromPeer();
    peerSends(2, imagesOf({msg(2, 10)}));
    w->run(600);
    const Sent fin = inbox().back();
    ASSERT_TRUE(fin.is(ZINQTCP_FLAG_FIN));
    peerSends(3, {}, fin.header.src_seq + 1, ZINQTCP_FLAG_FIN);
    ASSERT_EQ(conn()->state, ZINQTCP_TIME_WAIT);
    // Saved to show below that the new incarnation has another instance, by which packets of the
    // old one can be told apart.
    zinq_u32 old = conn()->my_inst;
    inbox().clear();

    // The peer can be sent to again without waiting for TIME_WAIT to run out.
    ASSERT_EQ(sendTo(e, kPeer, {msg(7, 10)}), ZINQ_OK);
    w->settle();
    ASSERT_EQ(inbox().size(), 1u);
    const Sent syn = inbox()[0];
    EXPECT_TRUE(syn.is(ZINQTCP_FLAG_SYN));
    EXPECT_EQ(syn.header.src_seq, 1u);
    EXPECT_EQ(syn.header.dst_inst, 0u);
    EXPECT_NE(syn.header.src_inst, old);
    EXPECT_EQ(conn()->state, ZINQTCP_SYN_SENT);
    // A timer left over from the old incarnation would remove the new connection when it fired.
    EXPECT_EQ(w->timersOf(conn(), ZINQTCP_TIMER_TW), 0);

    // The new incarnation carries the message from number 2.
    w->inject(e, kPeer, packet(kPeerInst + 1, syn.header.src_inst, 1, 2, ZINQTCP_FLAG_SYN));
    w->settle();
    std::vector<Sent> data = dataSentBy(*w, e);
    ASSERT_FALSE(data.empty());
    // Numbering starts afresh: the new SYN was 1, so the message is 2 whatever number the old
    // incarnation had reached.
    EXPECT_EQ(data.back().header.src_seq, 2u);
}

TEST_F(RuPeer, ARepeatedSynWhileWaitingForTheAckGetsTheSynAckAgain)
{
    acceptFromPeer();
    ASSERT_EQ(conn()->state, ZINQTCP_SYN_RCVD);
    // To the peer this is the case of a lost SYN-ACK, where it can do no more than repeat its SYN.
    w->inject(e, kPeer, packet(kPeerInst, 0, 1, 0, ZINQTCP_FLAG_SYN));
    w->settle();
    ASSERT_EQ(inbox().size(), 1u);
    EXPECT_TRUE(inbox()[0].is(ZINQTCP_FLAG_SYN));
    EXPECT_EQ(inbox()[0].header.ack_seq, 2u);
    EXPECT_EQ(inbox()[0].header.dst_inst, kPeerInst);
    // The instance must stay the same, since the peer may have received the first SYN-ACK after
    // all and already be using it.
    EXPECT_EQ(conn()->my_inst, inst);
}

TEST_F(RuPeer, OpeningAtOnceNumbersTheSynAckLikeTheSyn)
{
    ASSERT_EQ(sendTo(e, kPeer, {msg(1, 10)}), ZINQ_OK);
    w->settle();
    const Sent syn = inbox().front();
    // connectToPeer() is not used here, so the instance that peerSends() needs is taken from the
    // SYN by hand.
    inst = syn.header.src_inst;
    inbox().clear();
    // The peer's own SYN crosses ours.
    w->inject(e, kPeer, packet(kPeerInst, 0, 1, 0, ZINQTCP_FLAG_SYN));
    w->settle();
    ASSERT_EQ(inbox().size(), 1u);
    const Sent synAck = inbox()[0];
    EXPECT_TRUE(synAck.is(ZINQTCP_FLAG_SYN));
    // The SYN-ACK stands in for the SYN already sent and keeps its number 1. With a new number the
    // first data packet would no longer be 2.
    EXPECT_EQ(synAck.header.src_seq, syn.header.src_seq);
    EXPECT_EQ(synAck.header.ack_seq, 2u);
    // The peer's data overtakes its SYN-ACK; the late SYN-ACK must not count number 2 again.
    peerSends(2, imagesOf({msg(2, 10)}));
    EXPECT_EQ(conn()->state, ZINQTCP_ESTABLISHED);
    w->inject(e, kPeer, packet(kPeerInst, inst, 1, 2, ZINQTCP_FLAG_SYN));
    w->settle();
    // Still 3: the SYN-ACK has number 1, which lies behind the window. Setting the start from it
    // again would put it back to 2.
    EXPECT_EQ(conn()->recv_wnd.start, 3u);
    peerSends(3, imagesOf({msg(3, 10)}));
    EXPECT_EQ(sink.messages, (std::vector<Message>{msg(2, 10), msg(3, 10)}));
}

// ---- Loss, retransmission and resets
// --------------------------------------------------------------

TEST(RuEngine, AnUnansweringPeerIsGivenUpOnSchedule)
{
    struct Case {
        const char *name;
        bool established; // the peer answered the handshake before it went quiet
    };
    for (const Case &k : {Case{"established", true}, Case{"never answered", false}}) {
        World w;
        Sink sa, sb;
        _zinqTcp a = w.open(&sa), b = w.open(&sb);
        zinq_ipport16 pb = _zinqTcp_GetPort(b);
        if (k.established) {
            ASSERT_EQ(sendTo(a, pb, {msg(1, 10)}), ZINQ_OK);
            w.settle();
            ASSERT_EQ(sb.messages.size(), 1u);
        }
        // The network drops what goes to b, yet the log still records it. That is what lets the
        // test count resends that do not arrive.
        w.cut = [&](const Sent &s) { return s.to == pb; };
        size_t from = w.log.size();
        double start = w.now();
        ASSERT_EQ(sendTo(a, pb, {msg(2, 10)}), ZINQ_OK);
        w.run(200);

        // The oldest unacknowledged packet: six resends at doubling intervals.
        std::vector<double> times;
        zinq_u64 oldest = 0;
        bool rst = false;
        // A starting value that differs from the 0 expected below, so a reset that was not seen
        // cannot pass as one with number 0.
        zinq_u64 rstNumber = 99;
        for (size_t i = from; i < w.log.size(); ++i) {
            const Sent &s = w.log[i];
            if (s.from != _zinqTcp_GetPort(a)) continue;
            if (s.is(ZINQTCP_FLAG_RST)) {
                rst = true;
                rstNumber = s.header.src_seq;
                continue;
            }
            // On an established connection the unanswered packet is the data. Before that the data
            // is still queued, and it is the SYN that gets repeated.
            bool candidate = k.established ? s.isData() : s.is(ZINQTCP_FLAG_SYN);
            if (!candidate) continue;
            // The first packet after the cut is the oldest one outstanding, and its number picks
            // out the resends.
            if (times.empty()) oldest = s.header.src_seq;
            if (s.header.src_seq == oldest) times.push_back(s.at - start);
        }
        // The first sending and six resends.
        ASSERT_EQ(times.size(), 7u) << k.name;
        // Three times are needed to compare two intervals, so this starts at 2. If the first wait
        // is d, the waits are d, 2d, 4d and so on up to 32d.
        for (size_t i = 2; i < times.size(); ++i)
            EXPECT_DOUBLE_EQ(times[i] - times[i - 1], 2 * (times[i - 1] - times[i - 2])) << k.name;
        ASSERT_EQ(sa.losses.size(), 1u) << k.name;
        EXPECT_EQ(sa.losses[0].direction, ZINQTCP_LOST_OUTBOUND) << k.name;
        EXPECT_EQ(sa.losses[0].port, pb) << k.name;
        EXPECT_GT(sa.losses[0].bytes, 0u) << k.name;
        // Only a peer that completed the handshake is sent a reset. One that never answered has no
        // connection to end.
        EXPECT_EQ(rst, k.established) << k.name;
        if (k.established) {
            EXPECT_EQ(rstNumber, 0u) << k.name;
        }
        EXPECT_EQ(w.connection(a, pb), nullptr) << k.name;
    }
}

TEST(RuEngine, AHandshakeLeftUnansweredGivesTheMessagesBack)
{
    // With a handback, the messages queued behind a SYN that goes unanswered come back whole
    // and in order at its first resend; sends to that peer are refused until the handshake
    // ends, and the connection that ends unanswered reports no loss. The peer that answers
    // later gets what is sent after.
    World w;
    Sink sa, sb;
    _zinqTcp a = w.open(&sa), b = w.open(&sb);
    // Set before the first send, so that it already applies to the handshake that goes unanswered.
    _zinqTcp_SetHandback(a, onHandback);
    const zinq_ipport16 pb = _zinqTcp_GetPort(b);
    w.cut = [&](const Sent &s) { return s.to == pb; };
    const std::vector<Message> first = {msg(1, 10), msg(2, 3000), msg(3, 20)};
    ASSERT_EQ(sendTo(a, pb, first), ZINQ_OK);
    // The SYN is still unanswered, so this joins the queue behind the first three messages. It
    // also uses the other buffer layout, and both have to come back intact.
    ASSERT_EQ(sendTo(a, pb, {msg(4, 5000)}, true), ZINQ_OK);
    std::vector<Message> expected = first;
    expected.push_back(msg(4, 5000));
    ASSERT_TRUE(w.runUntil([&] { return !sa.handedBack.empty(); }, 5));
    EXPECT_EQ(sa.handedBack, expected);
    // The refused message is not queued, which is why it is missing from the lists checked later.
    EXPECT_EQ(sendTo(a, pb, {msg(5, 10)}), ZINQ_TIMEOUT);
    w.run(200);
    EXPECT_EQ(w.connection(a, pb), nullptr);
    // The caller has the messages back and can send them another way, so reporting them as lost
    // too would count them twice.
    EXPECT_TRUE(sa.losses.empty());
    EXPECT_EQ(sa.handedBack, expected);
    EXPECT_TRUE(sb.messages.empty());

    w.cut = nullptr;
    // The old connection is gone, so this starts a new handshake. Only message 6 arrives, because
    // the engine kept nothing of the ones it gave back or refused.
    ASSERT_EQ(sendTo(a, pb, {msg(6, 10)}), ZINQ_OK);
    w.run(1);
    EXPECT_EQ(sb.messages, std::vector<Message>{msg(6, 10)});
}

TEST(RuEngine, AResetWithDataOutstandingResendsItToTheNewIncarnation)
{
    World w;
    Sink sa, sb;
    _zinqTcp a = w.open(&sa), b = w.open(&sb);
    zinq_ipport16 pb = _zinqTcp_GetPort(b);
    ASSERT_EQ(sendTo(a, pb, {msg(1, 10)}), ZINQ_OK);
    w.settle();
    // Compared below to show that the reset led to a new incarnation and not to more resends on
    // the old one.
    zinq_u32 firstInst = w.connection(a, pb)->my_inst;

    // The second message never reaches b; then b's process goes away and comes back.
    w.cut = [&](const Sent &s) { return s.to == pb; };
    ASSERT_EQ(sendTo(a, pb, {msg(2, 3000)}), ZINQ_OK);
    w.settle();
    w.close(b); // its reset reaches a, which still has the message outstanding
    w.settle();
    ASSERT_NE(w.connection(a, pb), nullptr);
    // The outstanding message keeps the connection alive: the engine opens it again on its own,
    // without a further send.
    EXPECT_EQ(w.connection(a, pb)->state, ZINQTCP_SYN_SENT);
    EXPECT_NE(w.connection(a, pb)->my_inst, firstInst);

    Sink sb2;
    w.cut = nullptr;
    // The same port as before, so that the SYN that a keeps repeating reaches the new engine.
    _zinqTcp b2 = w.open(&sb2, pb);
    ASSERT_NE(b2, nullptr);
    EXPECT_TRUE(w.runUntil([&] { return !sb2.messages.empty(); }, 10));
    // More time after the first delivery, in which a second copy would show up.
    w.run(5);
    // Message 1 was acknowledged by the old engine and must not be sent again to the new one.
    EXPECT_EQ(sb2.messages, std::vector<Message>{msg(2, 3000)});
    EXPECT_TRUE(sa.losses.empty());
}

struct LossCase {
    // Feeds both the world and the generator of message sizes, so a failing case can be repeated.
    uint64_t seed;
    double drop, duplicate, jitter;
};

class RuLossy : public ::testing::TestWithParam<LossCase> {};

TEST_P(RuLossy, EveryMessageArrivesOnceAndInOrder)
{
    const LossCase &k = GetParam();
    World w(k.seed);
    w.faults = {k.drop, k.duplicate, 0.002, k.jitter};
    Sink sa, sb;
    _zinqTcp a = w.open(&sa), b = w.open(&sb);
    // A generator of its own, so the messages sent do not depend on how many random numbers the
    // network draws.
    std::mt19937 rng(static_cast<unsigned>(k.seed));
    std::vector<Message> toB, toA;
    for (int batch = 0; batch < 40; ++batch) {
        std::vector<Message> ab, ba;
        int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
            // About one message in eight has 1000 to 9999 bytes, and those of 1433 or more need
            // fragments. The others have 10 to 709 bytes and can share packets.
            size_t size = rng() % 8 == 0 ? 1000 + rng() % 9000 : 10 + rng() % 700;
            // The number is the message's position in the whole stream. toB grows only after the
            // send, so the size of the current batch is added.
            ab.push_back(msg(static_cast<int>(toB.size() + ab.size()), size));
        }
        ba.push_back(msg(static_cast<int>(toA.size()), 10 + rng() % 2000));
        // Even batches use one shared buffer, odd ones the other layout.
        ASSERT_EQ(sendTo(a, _zinqTcp_GetPort(b), ab, batch % 2 == 0), ZINQ_OK);
        ASSERT_EQ(sendTo(b, _zinqTcp_GetPort(a), ba), ZINQ_OK);
        toB.insert(toB.end(), ab.begin(), ab.end());
        toA.insert(toA.end(), ba.begin(), ba.end());
        // A short step, so that new batches are queued while earlier packets are still under way
        // or being resent.
        w.run(0.01);
    }
    EXPECT_TRUE(w.runUntil(
        [&] { return sb.messages.size() >= toB.size() && sa.messages.size() >= toA.size(); }, 600));
    // Late duplicates still in the network get time to arrive, so the exact comparison below would
    // catch a second delivery.
    w.run(1);
    EXPECT_EQ(sb.messages, toB);
    EXPECT_EQ(sa.messages, toA);
    EXPECT_TRUE(sa.losses.empty());
    EXPECT_TRUE(sb.losses.empty());
}

// The first case has no faults and shows that the traffic itself is sound. The next two try loss
// alone, then duplicates with jitter, and the rest mix all three.
INSTANTIATE_TEST_SUITE_P(Faults, RuLossy,
                         ::testing::Values(LossCase{1, 0, 0, 0}, LossCase{2, 0.1, 0, 0},
                                           LossCase{3, 0, 0.2, 0.01}, LossCase{4, 0.1, 0.1, 0.01},
                                           LossCase{5, 0.15, 0.05, 0.02},
                                           LossCase{6, 0.05, 0.3, 0.05}));

} // namespace

// The reliable unicast fuzz target's seeds (tests/corpus/ru_packet/): the datagrams one engine
// sends another for a short message and one in fragments, in the target's input form (a byte,
// a two-byte length, the datagram). Replayed into a new engine, they deliver both messages.
TEST(FuzzSeeds, RuPacketSeedsAreTheDatagramsOfAnEngine)
{
    std::vector<zinq_u8> seed;
    {
        World w(1, true);
        Sink sa, sb;
        _zinqTcp a = w.open(&sa), b = w.open(&sb);
        const zinq_ipport16 pb = _zinqTcp_GetPort(b);
        _zinqDpa list = makeMsgList({msg(1, 10), msg(2, 5000)});
        ASSERT_EQ(_zinqTcp_Send(a, kLoopback, pb, list, ZINQ_FALSE), ZINQ_OK);
        freeMsgList(list);
        w.settle();
        ASSERT_EQ(sb.messages.size(), 2u);
        for (const Sent &d : w.log) {
            // Only what b received is recorded, since the replay has a single engine that takes
            // b's part. The answers of b are left out.
            if (d.to != pb) continue;
            seed.push_back(0);
            // The length goes high byte first: a datagram of 300 bytes gives 1 and 44.
            seed.push_back(static_cast<zinq_u8>(d.bytes.size() >> 8));
            seed.push_back(static_cast<zinq_u8>(d.bytes.size()));
            seed.insert(seed.end(), d.bytes.begin(), d.bytes.end());
        }
    }
    // The replay below runs on the bytes that come back from here and not on those just recorded.
    const std::vector<zinq_u8> committed = zinqtest::seed("ru_packet", "fragments", seed);
    World w(1, true);
    Sink sink;
    _zinqTcp engine = w.open(&sink);
    // Runs while a full 3-byte head remains. The position is advanced in the body, as each record
    // has its own length.
    for (size_t at = 0; at + 3 <= committed.size();) {
        // The byte at `at` is skipped, and the next two give the length, high byte first.
        const size_t length = static_cast<size_t>(committed[at + 1]) << 8 | committed[at + 2];
        // A length that points past the end stops the test here, before the iterators below could
        // leave the vector.
        ASSERT_LE(at + 3 + length, committed.size());
        // All datagrams come from one port, so the engine sees them as one peer and one
        // connection.
        w.injectBytes(engine, 40000, std::vector<zinq_u8>(committed.begin() + static_cast<long>(at) + 3,
                                                          committed.begin() + static_cast<long>(at + 3 + length)));
        at += 3 + length;
    }
    w.settle();
    // Two deliveries mean that the handshake, the short message and all fragments of the long one
    // were accepted in the replay.
    EXPECT_EQ(sink.messages.size(), 2u);
}

} // namespace ZINQ_TEST_UNIT
