// GO synchronisation on its own: the GO state with real per-network buffers behind a world of
// our own (no daemon, no wire, the GO timer fired by hand), and the reader of GO messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libqz/msg/msg.h"
#include "qzd/qzdmgo.h"
#include "support/qzdmmanager.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

const zinq_ipport16 kPort = htons(7700);
const zinq_ipaddr32 kOld = inet_addr("239.1.1.5"), kNew = inet_addr("239.1.1.7");
const zinq_ipaddr32 kA = inet_addr("10.0.0.1"), kB = inet_addr("10.0.0.2");

// Two buffering networks of one port (the old and the new group); what they deliver is the
// "n" of each message, in order.
class World : public qzdmGoWorld {
public:
    std::map<zinq_ipaddr32, qzdmGoBuffer> buffers; // by group
    std::vector<zinq_ipaddr32> heard;              // the sources this daemon receives
    std::vector<std::pair<zinq_ipaddr32, zinq_u32>> delivered;
    int done = 0, cancels = 0;
    double armed = 0;

    World()
    {
        buffers.try_emplace(kOld);
        buffers.try_emplace(kNew);
    }
    bool receives(const qzdmGo &e) override
    {
        return std::find(heard.begin(), heard.end(), e.source) != heard.end();
    }
    void mark(zinq_ipport16 port, bool, zinq_ipaddr32 source) override
    {
        if (port == kPort)
            for (auto &[g, b] : buffers) b.mark(source);
    }
    void prune(const std::set<zinq_ipaddr32> &pending) override
    {
        for (auto &[g, b] : buffers) {
            b.setMarkedOnly();
            std::vector<qzdmGoBuffer::Held> out;
            b.takeOthers(pending, &out);
            deliver(out);
        }
    }
    void flushToGo(zinq_ipport16, zinq_ipaddr32 group, zinq_ipaddr32 source) override
    {
        std::vector<qzdmGoBuffer::Held> out;
        buffers.at(group).take(source, false, &out);
        deliver(out);
    }
    void flushSource(zinq_ipaddr32 source) override
    {
        for (auto &[g, b] : buffers) {
            std::vector<qzdmGoBuffer::Held> out;
            b.take(source, true, &out);
            deliver(out);
        }
    }
    void flushAll() override
    {
        for (auto &[g, b] : buffers) {
            std::vector<qzdmGoBuffer::Held> out;
            b.takeAll(&out);
            deliver(out);
        }
    }
    void moveDone() override { done++; }
    void armTimer(double seconds) override { armed = seconds; }
    void cancelTimer() override { cancels++; }

    void deliver(std::vector<qzdmGoBuffer::Held> &out)
    {
        for (const auto &h : out) {
            zinq_u32 n = 0;
            if (!h.go && zinqMsg_GetU32Ex(h.message, "n", &n, 0) == ZINQ_OK)
                delivered.emplace_back(h.message->source, n);
            _zinqMsg_Release(h.message);
        }
        out.clear();
    }
    // A data message of `source` numbered n arriving on a group: held back or delivered.
    void arrive(zinq_ipaddr32 group, zinq_ipaddr32 source, zinq_u32 n)
    {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        zinqMsg_AddU32Ex(m, "n", n, 0);
        m->source = source;
        std::vector<qzdmGoBuffer::Held> out;
        if (buffers.at(group).hold(source, m, false, 100, &out) != qzdmGoBuffer::Hold::held) {
            deliver(out);
            delivered.emplace_back(source, n);
        }
        _zinqMsg_Release(m);
    }
    // A GO message of `source` on a group: a marker in the buffer, then handled (as local
    // distribution does: only when held).
    void arriveGo(qzdmGoState &state, zinq_ipaddr32 group, zinq_ipaddr32 source,
                  const qzdmGo &go)
    {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        m->source = source;
        std::vector<qzdmGoBuffer::Held> out;
        const bool held =
            buffers.at(group).hold(source, m, true, 100, &out) == qzdmGoBuffer::Hold::held;
        deliver(out);
        _zinqMsg_Release(m);
        if (held) state.handle(go, kPort, source, group);
    }
};

qzdmGo entry(zinq_ipaddr32 source, zinq_ipaddr32 group, std::optional<zinq_u32> version = {})
{
    qzdmGo go;
    go.port = kPort;
    go.group = group;
    go.source = source;
    go.managed = true;
    go.version = version;
    return go;
}

std::vector<zinq_u32> numbersOf(const World &w, zinq_ipaddr32 source)
{
    std::vector<zinq_u32> n;
    for (const auto &[s, v] : w.delivered)
        if (s == source) n.push_back(v);
    return n;
}

// A source's traffic is held on every network of the port until its GO message: what it sent
// on the new group after the GO cannot overtake what it sent on the old group before it, even
// when the old group's messages come late.
TEST(QzdmGo, ASourceIsDeliveredInOrderAcrossGroupsOnceItsGoIsIn)
{
    World w;
    w.heard = {kA};
    qzdmGoState state(&w);
    w.arrive(kOld, kA, 1);
    ASSERT_TRUE(state.move({entry(kA, kOld)}, 3, 9.0));
    EXPECT_EQ(w.armed, 9.0);
    w.arrive(kNew, kA, 4); // the new group's first message, ahead of the old group's tail
    w.arrive(kOld, kA, 2);
    w.arrive(kOld, kA, 3);
    EXPECT_TRUE(w.delivered.empty());
    w.arriveGo(state, kOld, kA, entry(kA, kOld, 3));
    EXPECT_EQ(w.done, 1);
    EXPECT_FALSE(state.phase());
    EXPECT_EQ(numbersOf(w, kA), (std::vector<zinq_u32>{1, 2, 3, 4}));
    state.end();
}

// A GO message that comes before the move order is kept; the order handles it.
TEST(QzdmGo, AnEarlyGoIsKeptUntilTheMoveOrder)
{
    World w;
    w.heard = {kA};
    qzdmGoState state(&w);
    w.arrive(kOld, kA, 1);
    w.arriveGo(state, kOld, kA, entry(kA, kOld, 8));
    w.arrive(kOld, kA, 2);
    EXPECT_EQ(w.done, 0);
    EXPECT_TRUE(w.delivered.empty());
    EXPECT_TRUE(state.move({entry(kA, kOld)}, 8, 65.0));
    EXPECT_EQ(w.done, 1);
    EXPECT_EQ(state.pendingCount(), 0u);
    state.end();
    EXPECT_EQ(numbersOf(w, kA), (std::vector<zinq_u32>{1, 2}));
}

// A GO message that does not answer this list (stale version, or another port, source or
// group than it came on) settles nothing; the right one still does.
TEST(QzdmGo, AGoThatDoesNotAnswerTheListIsIgnored)
{
    struct Case {
        const char *what;
        qzdmGo go;
    };
    qzdmGo otherPort = entry(kA, kOld, 5);
    otherPort.port = htons(7701);
    const Case cases[] = {
        {"stale aglv", entry(kA, kOld, 4)},
        {"no aglv", entry(kA, kOld)},
        {"another port", otherPort},
        {"another source", entry(kB, kOld, 5)},
        {"another group", entry(kA, kNew, 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.heard = {kA};
        qzdmGoState state(&w);
        ASSERT_TRUE(state.move({entry(kA, kOld)}, 5, 65.0));
        w.arrive(kOld, kA, 1);
        w.arriveGo(state, kOld, kA, c.go);
        EXPECT_EQ(w.done, 0);
        EXPECT_EQ(state.pendingCount(), 1u);
        EXPECT_TRUE(w.delivered.empty());
        w.arriveGo(state, kOld, kA, entry(kA, kOld, 5));
        EXPECT_EQ(w.done, 1);
        EXPECT_EQ(numbersOf(w, kA), std::vector<zinq_u32>{1});
        state.end();
    }
}

// Sources that this daemon does not receive (a daemon with no unacknowledged data sends no GO,
// a list without entries) are not waited for, and what was held of other sources goes out at
// once.
TEST(QzdmGo, NothingToWaitForEndsTheMoveAtOnce)
{
    World w;
    w.heard = {kA};
    qzdmGoState state(&w);
    w.arrive(kOld, kA, 1);
    w.arrive(kOld, kB, 7);
    EXPECT_FALSE(state.move({entry(kB, kOld)}, 2, 65.0));
    EXPECT_FALSE(state.phase());
    EXPECT_EQ(numbersOf(w, kA), std::vector<zinq_u32>{1});
    EXPECT_EQ(numbersOf(w, kB), std::vector<zinq_u32>{7});
    EXPECT_FALSE(state.move({}, 3, 65.0));
    state.end();
}

// The GO timer ends the move when a sender never sends its GO; everything held is delivered,
// in order per source.
TEST(QzdmGo, TheGoTimerEndsTheMoveAndDeliversEverything)
{
    World w;
    w.heard = {kA, kB};
    qzdmGoState state(&w);
    ASSERT_TRUE(state.move({entry(kA, kOld), entry(kB, kOld)}, 6, 65.0));
    for (zinq_u32 n = 1; n <= 3; n++) w.arrive(kOld, kA, n);
    w.arrive(kOld, kB, 10);
    w.arriveGo(state, kOld, kB, entry(kB, kOld, 6));
    w.arrive(kNew, kA, 4);
    EXPECT_EQ(numbersOf(w, kB), std::vector<zinq_u32>{10});
    EXPECT_TRUE(numbersOf(w, kA).empty());
    EXPECT_EQ(w.done, 0);
    state.expire();
    EXPECT_EQ(w.done, 1);
    EXPECT_EQ(w.cancels, 1);
    EXPECT_EQ(numbersOf(w, kA), (std::vector<zinq_u32>{1, 2, 3, 4}));
    // A second expiry (a timer already queued) changes nothing.
    state.expire();
    EXPECT_EQ(w.done, 1);
}

// A flood does not grow a buffer without bound: at its limit a source is given up, what was
// held of it handed back in order, and its later messages are not held.
TEST(QzdmGo, ASourceThatFillsItsBufferIsGivenUp)
{
    std::vector<zinqMsg> messages;
    for (int i = 0; i < 5; i++) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        messages.push_back(m);
    }
    {
        qzdmGoBuffer buffer(3, 1u << 20);
        std::vector<qzdmGoBuffer::Held> out;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(buffer.hold(kA, messages[i], false, 10, &out), qzdmGoBuffer::Hold::held);
        EXPECT_EQ(buffer.hold(kB, messages[0], false, 10, &out), qzdmGoBuffer::Hold::held);
        EXPECT_EQ(buffer.hold(kA, messages[3], false, 10, &out), qzdmGoBuffer::Hold::full);
        ASSERT_EQ(out.size(), 3u);
        for (int i = 0; i < 3; i++) EXPECT_EQ(out[i].message, messages[i]);
        EXPECT_EQ(buffer.hold(kA, messages[4], false, 10, &out), qzdmGoBuffer::Hold::no);
        EXPECT_EQ(buffer.heldCount(kA), 0u);
        EXPECT_EQ(buffer.heldCount(kB), 1u);
        for (const auto &h : out) _zinqMsg_Release(h.message);
    }
    {
        // The byte limit of the network counts every source.
        qzdmGoBuffer small(100, 25);
        std::vector<qzdmGoBuffer::Held> out;
        EXPECT_EQ(small.hold(kA, messages[0], false, 10, &out), qzdmGoBuffer::Hold::held);
        EXPECT_EQ(small.hold(kB, messages[1], false, 10, &out), qzdmGoBuffer::Hold::held);
        EXPECT_EQ(small.hold(kB, messages[2], false, 10, &out), qzdmGoBuffer::Hold::full);
        EXPECT_EQ(out.size(), 1u);
        for (const auto &h : out) _zinqMsg_Release(h.message);
    }
    for (zinqMsg m : messages) zinqMsg_Destroy(m);
}

// GO messages come from the network: a field missing or of another type refuses the message.
TEST(QzdmGo, TheGoReaderRefusesMalformedMessages)
{
    struct Case {
        const char *what;
        void (*change)(zinqMsg);
        bool ok;
    };
    const Case cases[] = {
        {"complete", [](zinqMsg) {}, true},
        {"no pn", [](zinqMsg m) { zinqMsg_RemoveFieldEx(m, "pn", 0); }, false},
        {"pn 0", [](zinqMsg m) { zinqMsg_UpdateU16Ex(m, "pn", 0, 0); }, false},
        {"g a string",
         [](zinqMsg m) {
             zinqMsg_RemoveFieldEx(m, "g", 0);
             zinqMsg_AddStringEx(m, "g", "239.1.1.5", 0);
         },
         false},
        {"no sid", [](zinqMsg m) { zinqMsg_RemoveFieldEx(m, "sid", 0); }, false},
        {"m a number",
         [](zinqMsg m) {
             zinqMsg_RemoveFieldEx(m, "m", 0);
             zinqMsg_AddU8Ex(m, "m", 1, 0);
         },
         false},
        {"aglv a string",
         [](zinqMsg m) {
             zinqMsg_RemoveFieldEx(m, "aglv", 0);
             zinqMsg_AddStringEx(m, "aglv", "3", 0);
         },
         false},
        {"cid too large",
         [](zinqMsg m) {
             zinqMsg_RemoveFieldEx(m, "cid", 0);
             zinqMsg_AddU32Ex(m, "cid", 70000, 0);
         },
         false},
        {"no cid, no aglv",
         [](zinqMsg m) {
             zinqMsg_RemoveFieldEx(m, "cid", 0);
             zinqMsg_RemoveFieldEx(m, "aglv", 0);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zinqMsg m = zinqtest::QzdmManager::goMessage(7700, "239.1.1.5", "10.0.0.1", true, 3);
        c.change(m);
        qzdmGo go;
        EXPECT_EQ(_qzdm_ReadGo(m, &go) == ZINQ_OK, c.ok);
        if (c.ok) {
            EXPECT_EQ(go.port, kPort);
            EXPECT_EQ(go.group, kOld);
            EXPECT_EQ(go.source, kA);
            EXPECT_TRUE(go.managed);
        }
        zinqMsg_Destroy(m);
    }
}

// The aggregate list holds per port the entries of every daemon; other ports' are not taken.
TEST(QzdmGo, TheAggregateListIsReadByPort)
{
    zinqMsg entries[2] = {
        zinqtest::QzdmManager::goMessage(7700, "239.1.1.5", "10.0.0.1", true, 1),
        zinqtest::QzdmManager::goMessage(7700, "239.1.1.6", "10.0.0.2", false, 1)};
    zinqMsg other = zinqtest::QzdmManager::goMessage(7701, "239.1.1.9", "10.0.0.3", true, 1);
    zinqMsg agl = nullptr;
    ASSERT_EQ(zinqMsg_Create(&agl), ZINQ_OK);
    zinqMsg_AddU32Ex(agl, "aglv", 1, 0);
    zinqMsg_AddMsgArrayEx(agl, "pn", entries, 2, 7700);
    zinqMsg_AddMsgArrayEx(agl, "pn", &other, 1, 7701);
    std::vector<qzdmGo> read;
    ASSERT_EQ(_qzdm_ReadAggregate(agl, kPort, &read), ZINQ_OK);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].source, kA);
    EXPECT_EQ(read[1].source, kB);
    EXPECT_FALSE(read[1].managed);
    ASSERT_EQ(_qzdm_ReadAggregate(agl, htons(7702), &read), ZINQ_OK);
    EXPECT_TRUE(read.empty());
    // A "pn" of another type than a message array is refused.
    zinqMsg bad = nullptr;
    ASSERT_EQ(zinqMsg_Create(&bad), ZINQ_OK);
    zinqMsg_AddU32Ex(bad, "pn", 5, 7700);
    EXPECT_NE(_qzdm_ReadAggregate(bad, kPort, &read), ZINQ_OK);
    for (zinqMsg m : {entries[0], entries[1], other, agl, bad}) zinqMsg_Destroy(m);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
