// The client against a fake daemon that speaks the link's bytes itself: the handshake byte for
// byte, refusals, the init messages and the reply, listens and settings, delivery, requests,
// the daemon going away and coming back, and starting a missing local daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libqz/transport/link.h"
#include "libqz/transport/network.h"
#include "libqz/runtime/open.h"
#include "libqz/transport/transport.h"
#include "libqz/runtime/runtime_support.h"
#include "support/dispatch.h"
#include "support/fakedaemon.h"
#include "support/msgtest.h"
#include "zinq/events.h"
#include "zinq/hooks.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace ZINQ_TEST_UNIT {

namespace {

using fakedaemon::Bytes;
using fakedaemon::Connection;
using fakedaemon::FakeDaemon;
using fakedaemon::Record;
using fakedaemon::Script;

// Messages a listener received, in order; filled by callbacks on the test's own thread.
struct Received {
    // An entry is added for each callback, while messages grows only when the detach succeeds, so
    // the two vectors are not certain to have equal lengths.
    std::vector<std::string> subjects;
    std::vector<zinqMsg> messages;
    // The detached messages belong to this object, so a test must not destroy them itself, and
    // pointers read out of them end with it.
    ~Received()
    {
        for (zinqMsg m : messages) zinqMsg_Destroy(m);
    }
};

// The closure is the address of a Received, which therefore has to stay alive as long as its
// listener can still be dispatched.
void collect(zinqEvent, zinqMsg msg, void *closure)
{
    auto *r = static_cast<Received *>(closure);
    const char *subject = nullptr;
    zinqMsg_GetSendSubject(msg, &subject);
    r->subjects.push_back(subject != nullptr ? subject : "");
    // Only a detached message is kept, because the destructor of Received later destroys whatever
    // is in the vector. One that could not be detached still belongs to the library and would be
    // destroyed twice.
    if (zinqMsg_Detach(msg) == ZINQ_OK) r->messages.push_back(msg);
}

using zinqtest::dispatchUntil;

// Gives each test its own opened library, its own queue and its own directory for local sockets,
// so that no socket file is shared between tests.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zq.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Set before the library's threads exist.
        setenv("ZINQ_IPC_DIR", dir_.c_str(), 1);
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
        ASSERT_EQ(zinqQueue_Create(&queue_), ZINQ_OK);
    }
    // Closes until the library reports that it is no longer open, which also covers a test that
    // stops early at a failed ASSERT. The socket directory goes last, once nothing in the library
    // uses it.
    void TearDown() override
    {
        while (_zinq_IsOpen()) zinq_Close();
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // The name under which the library looks for a local daemon: port "47311" becomes "ipc.47311"
    // inside the directory that ZINQ_IPC_DIR names.
    std::string localPath(const std::string &name) const { return dir_ + "/ipc." + name; }

    zinq_status create(const FakeDaemon &d, zinqTransport *t, const char *service = nullptr)
    {
        return zinqTransport_Create(t, service, nullptr, d.tcpParam().c_str());
    }
    // Looks up the internal object behind a transport id and gives the reference straight back.
    // The returned pointer therefore holds nothing, and is good only until the test destroys the
    // transport.
    _zinqTransport record(zinqTransport t)
    {
        void *obj = nullptr;
        EXPECT_EQ(_zinqObjectId_GetEx(t, ZINQ_OBJTYPE_TRANSPORT, &obj, ZINQ_FALSE, ZINQ_FALSE),
                  ZINQ_OK);
        _zinqObjectId_ReleaseEx(obj, ZINQ_FALSE);
        return static_cast<_zinqTransport>(obj);
    }

    std::string dir_;
    zinqQueue queue_ = 0;
};


TEST_F(LinkTest, HandshakeBytes)
{
    FakeDaemon d;
    ASSERT_TRUE(d.listening());
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    // This is a copy taken now. Later changes, such as the terminate frame, show only in the live
    // connections that waitFor hands to its predicate.
    const Connection c = d.connections().at(0);
    // The client answers version 4; a named host means no "no host" flag.
    EXPECT_EQ(msgtest::toHex(c.clientVersion), "00 00 00 00 00 00 00 04 00 00 00 00");
    // The offer is answered by a counter-offer with the sizes seen from the client's side.
    ASSERT_EQ(c.clientRecords.size(), 1u);
    // Only the type is set, so sizes and all other fields of the client's record have to equal
    // Record's defaults byte for byte.
    Record counter;
    counter.msgType = 3;
    EXPECT_EQ(msgtest::toHex(c.clientRecords[0]), msgtest::toHex(counter.bytes()));
    EXPECT_TRUE(c.established);
    EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
    // A graceful end: the client's terminate frame.
    EXPECT_TRUE(d.waitFor([](const auto &cs) { return cs.at(0).terminated; }));
}

TEST_F(LinkTest, VersionAndRecordRefusals)
{
    // Each case starts from a default Script and spoils one thing in it, so the status can be put
    // down to that change alone. A case with recordsSent 0 must end before the client writes any
    // transport record.
    struct Case {
        const char *what;
        std::function<void(Script &)> script;
        zinq_status status;
        size_t recordsSent; // transport records the client wrote
    };
    const Case kCases[] = {
        {"version 3 taken", [](Script &s) { s.version = 3; }, ZINQ_OK, 1},
        {"version 5", [](Script &s) { s.version = 5; }, ZINQ_VERSION_MISMATCH, 0},
        {"first word not 0", [](Script &s) { s.zeroWord = 1; }, ZINQ_DAEMON_NOT_CONNECTED, 0},
        {"reject", [](Script &s) { s.offer.msgType = 0; }, ZINQ_INIT_FAILURE, 0},
        {"unknown type", [](Script &s) { s.offer.msgType = 4; }, ZINQ_INIT_FAILURE, 0},
        {"queue type 3", [](Script &s) { s.offer.queueType = 3; }, ZINQ_INIT_FAILURE, 0},
        {"two queues", [](Script &s) { s.offer.numQueues = 2; }, ZINQ_INIT_FAILURE, 0},
        {"queue built on a bad accept",
         [](Script &s) {
             // Type 1 is an accept, so the client has nothing to counter and writes no record. The
             // failure comes from the 1024 size, and its status differs from that of a refused
             // offer.
             s.offer.msgType = 1;
             s.offer.inboundSize = 1024;
         },
         ZINQ_INVALID_TRANSPORT, 0},
    };
    for (const auto &c : kCases) {
        Script s;
        c.script(s);
        FakeDaemon d(s);
        zinqTransport t = 0;
        EXPECT_EQ(create(d, &t), c.status) << c.what;
        auto conns = d.connections();
        // Exactly one connection also shows that the client does not try again by itself after a
        // refusal.
        ASSERT_EQ(conns.size(), 1u) << c.what;
        EXPECT_EQ(conns[0].clientRecords.size(), c.recordsSent) << c.what;
        if (c.status == ZINQ_OK) {
            // Bytes 4 to 7 are the second word of the version record. The client answers 4 even to
            // the daemon that announced version 3.
            EXPECT_EQ(_zinq_get_u32(&conns[0].clientVersion[4]), 4u) << c.what;
            zinqTransport_Destroy(t);
        }
    }
}

TEST_F(LinkTest, OversizedOfferGetsCounterOfferOf64MiB)
{
    Script s;
    // Both sizes are above the limit of 67108864 bytes: 0x7FFFFFFF is 2147483647 and 128u << 20 is
    // 134217728. Both directions must be cut, whichever side's view names them.
    s.offer.inboundSize = 0x7FFFFFFF;
    s.offer.outboundSize = 128u << 20;
    FakeDaemon d(s);
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    const Record r = Record::parse(d.connections().at(0).clientRecords.at(0));
    EXPECT_EQ(r.msgType, 3u);
    EXPECT_EQ(r.inboundSize, fakedaemon::k64MiB);
    EXPECT_EQ(r.outboundSize, fakedaemon::k64MiB);
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, CounterOfferWithReplacedSizeIsCounteredAgain)
{
    // The daemon answers with a counter-offer whose size the client must cut: the client
    // counters again instead of accepting, then takes the accept.
    Script s;
    Record oversized;
    oversized.msgType = 3;
    // 100 MiB is 104857600 bytes, above the 64 MiB limit, so the client cannot take this
    // counter-offer as it stands.
    oversized.inboundSize = 100u << 20;
    Record accept;
    accept.msgType = 1;
    // The exchange runs: offer, first client counter, this oversized counter, second client
    // counter, accept. The client writes nothing after the accept, which is why two records are
    // expected below.
    s.answers = {oversized, accept};
    FakeDaemon d(s);
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    auto records = d.connections().at(0).clientRecords;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Record::parse(records[0]).msgType, 3u);
    EXPECT_EQ(Record::parse(records[1]).msgType, 3u);
    // The daemon's inbound side is the client's outbound side, so the inboundSize set above comes
    // back, cut to the limit, as outboundSize.
    EXPECT_EQ(Record::parse(records[1]).outboundSize, fakedaemon::k64MiB);
    zinqTransport_Destroy(t);
}

// Returns the names in the order the fields have in the message, which lets a test check order as
// well as presence. Bytes that do not parse give an empty list, so a comparison with expected
// names fails instead of crashing.
std::vector<std::string> fieldNames(const Bytes &image)
{
    std::vector<std::string> names;
    zinqMsg m = nullptr;
    if (zinqMsg_CreateFromBytes(&m, image.data()) != ZINQ_OK) return names;
    zinq_u32 n = 0;
    zinqMsg_GetNumFields(m, &n);
    for (zinq_u32 i = 0; i < n; i++) {
        zinqMsgField f;
        // The name is copied into a std::string here, so it outlives the message destroyed below.
        if (zinqMsg_GetFieldByIndex(m, &f, i) == ZINQ_OK) names.push_back(f.name);
    }
    zinqMsg_Destroy(m);
    return names;
}

TEST_F(LinkTest, InitMessagesAndSessionName)
{
    FakeDaemon d;
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t, "7600"), ZINQ_OK);
    // Waits for both init messages and the listen, since the daemon may record them only after
    // create has returned.
    ASSERT_TRUE(d.waitForMessages(0, "I", 2));
    ASSERT_TRUE(d.waitForMessages(0, "L", 1));
    const auto inits = FakeDaemon::messagesOf(d.connections()[0], "I");
    std::vector<std::string> first = fieldNames(inits[0]), second = fieldNames(inits[1]);
    // "ipaddr" only when the host name resolves.
    const bool withAddress = fakedaemon::hasField(inits[0], "ipaddr");
    std::vector<std::string> expected = {"mtype", "userid", "service", "network", "vmaj",
                                         "vmin",  "vupd",   "pid",     "rc"};
    if (withAddress) expected.push_back("ipaddr");
    EXPECT_EQ(first, expected);
    // Index 2 is the place right after "userid". The first init goes out before the session is
    // known, the second repeats the same fields with "session" added there.
    expected.insert(expected.begin() + 2, "session");
    EXPECT_EQ(second, expected);
    EXPECT_EQ(fakedaemon::stringField(inits[0], "service"), "7600");
    // The session is the daemon's address in hex and its gob; the link listens on its inboxes.
    EXPECT_EQ(fakedaemon::stringField(inits[1], "session"), "7F000001.5F0A1B");
    const auto listens = FakeDaemon::messagesOf(d.connections()[0], "L");
    EXPECT_EQ(fakedaemon::subjectField(listens[0]), "_INBOX.7F000001.5F0A1B.>");

    char inbox[64];
    // Inbox numbers start at 1 for a new transport and go up by one with each inbox made.
    ASSERT_EQ(zinqTransport_CreateInbox(t, inbox, sizeof inbox), ZINQ_OK);
    EXPECT_STREQ(inbox, "_INBOX.7F000001.5F0A1B.1");
    ASSERT_EQ(zinqTransport_CreateInbox(t, inbox, sizeof inbox), ZINQ_OK);
    EXPECT_STREQ(inbox, "_INBOX.7F000001.5F0A1B.2");
    // Exactly the inbox's length: no room for the NUL.
    EXPECT_EQ(zinqTransport_CreateInbox(t, inbox, 24), ZINQ_INSUFFICIENT_BUFFER);
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, SessionNameWithCommIdAndOwnGob)
{
    Script s;
    // The daemon sends this number in network byte order, hence htons. It appears in the session
    // name as U and four hex digits, U1D4C.
    s.cid = htons(0x1D4C);
    // Without a gob from the daemon the client makes the last part itself. Its value cannot be
    // known here, so the test checks only the fixed start of the name and that something follows
    // it.
    s.gob = nullptr;
    FakeDaemon d(s);
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    ASSERT_TRUE(d.waitForMessages(0, "I", 2));
    const std::string session =
        fakedaemon::stringField(FakeDaemon::messagesOf(d.connections()[0], "I")[1], "session");
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(session.rfind("7F000001.U1D4C.", 0), 0u) << session;
    EXPECT_GT(session.size(), strlen("7F000001.U1D4C.")) << session;
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, InitReplyRefusals)
{
    // Only the Refuse reply makes use of error; the other rows leave it at 0. A refusal with a
    // nonzero error hands that error to the caller as the status of the create.
    struct Case {
        fakedaemon::InitReply reply;
        zinq_i32 error; // the "error" of a refusal
        zinq_status status;
    };
    constexpr Case kCases[] = {
        {fakedaemon::InitReply::Refuse, ZINQ_NOT_PERMITTED, ZINQ_NOT_PERMITTED},
        // A refusal whose "error" is 0 does not connect either.
        {fakedaemon::InitReply::Refuse, 0, ZINQ_INIT_FAILURE},
        {fakedaemon::InitReply::NotR, 0, ZINQ_INIT_FAILURE},
        {fakedaemon::InitReply::Close, 0, ZINQ_DAEMON_NOT_CONNECTED},
    };
    for (const auto &c : kCases) {
        Script s;
        s.reply = c.reply;
        s.error = c.error;
        FakeDaemon d(s);
        zinqTransport t = 0;
        EXPECT_EQ(create(d, &t), c.status) << static_cast<int>(c.reply) << " " << c.error;
    }
}

TEST_F(LinkTest, SilentDaemonCountsAsNotAnswering)
{
    // A peer that accepts and then stays silent in the handshake does not hold the client.
    _zinqLink_SetHandshakeTimeLimit(0.3);
    // The status depends on how far the handshake got: silence before the version record counts as
    // no daemon, silence after it as a failed init.
    struct Case {
        std::function<void(Script &)> silence;
        zinq_status status;
    };
    const Case kCases[] = {
        {[](Script &s) { s.sendVersion = false; }, ZINQ_DAEMON_NOT_CONNECTED},
        {[](Script &s) { s.sendOffer = false; }, ZINQ_INIT_FAILURE},
    };
    for (const auto &c : kCases) {
        Script s;
        c.silence(s);
        FakeDaemon d(s);
        zinqTransport t = 0;
        EXPECT_EQ(create(d, &t), c.status);
    }
    // The limit belongs to the process and not to a transport, so it has to be put back for the
    // tests that follow. The loop above uses only EXPECT, which does not return early, so a failed
    // case still gets here.
    _zinqLink_SetHandshakeTimeLimit(30.0);
}

TEST_F(LinkTest, LocalSocketForms)
{
    // "ipc:" uses the local socket only; a bare port tries it first.
    FakeDaemon d(localPath("47311"), Script{});
    // This daemon listens on the socket file only, so each successful create below must have gone
    // through the local socket.
    ASSERT_TRUE(d.listening());
    for (const char *param : {"ipc:47311", "47311", "ipc:127.0.0.1:47311"}) {
        zinqTransport t = 0;
        ASSERT_EQ(zinqTransport_Create(&t, nullptr, nullptr, param), ZINQ_OK) << param;
        zinqTransport_Destroy(t);
    }
    const auto conns = d.connections();
    ASSERT_EQ(conns.size(), 3u);
    // No host named: the client's version record says so.
    EXPECT_EQ(_zinq_get_u32(&conns[0].clientVersion[8]), 1u);
    EXPECT_EQ(_zinq_get_u32(&conns[2].clientVersion[8]), 0u);
}

TEST_F(LinkTest, ListenAndCancelMessages)
{
    FakeDaemon d;
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    ASSERT_TRUE(d.waitForMessages(0, "L", 1)); // the inbox prefix
    Received r;
    zinqEvent a = 0, b = 0, own = 0, daemonInbox = 0;
    // Two listeners share one subject: the daemon must see a single listen for "A.>", and a single
    // cancel once the second of them is gone.
    ASSERT_EQ(zinqEvent_CreateListener(&a, queue_, collect, t, "A.>", &r), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&b, queue_, collect, t, "A.>", &r), ZINQ_OK);
    // This inbox lies under the transport's own prefix, which is already listened to, so no listen
    // of its own goes out. The "_INBOX.host.DAEMON" below is outside that prefix and does need
    // one.
    ASSERT_EQ(zinqEvent_CreateListener(&own, queue_, collect, t, "_INBOX.7F000001.5F0A1B.9", &r),
              ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&daemonInbox, queue_, collect, t, "_INBOX.host.DAEMON", &r),
              ZINQ_OK);
    // An inbox under another session's prefix is refused on the client's side, so it adds nothing
    // to the listens counted below.
    zinqEvent bad = 0;
    EXPECT_EQ(zinqEvent_CreateListener(&bad, queue_, collect, t, "_INBOX.0A000001.X.1", &r),
              ZINQ_INVALID_SUBJECT);
    // The three are the inbox prefix, one "A.>" for both listeners, and "_INBOX.host.DAEMON".
    ASSERT_TRUE(d.waitForMessages(0, "L", 3));
    // With a destroyed, b still needs "A.>", so no cancel may go out yet; it follows when b is
    // destroyed last. The two inbox listeners in between must cause no cancel at all.
    EXPECT_EQ(zinqEvent_DestroyEx(a, nullptr), ZINQ_OK);
    EXPECT_EQ(zinqEvent_DestroyEx(own, nullptr), ZINQ_OK);
    EXPECT_EQ(zinqEvent_DestroyEx(daemonInbox, nullptr), ZINQ_OK);
    EXPECT_EQ(zinqEvent_DestroyEx(b, nullptr), ZINQ_OK);
    ASSERT_TRUE(d.waitForMessages(0, "C", 1));
    // A marker behind the listens, so that nothing else can still be on the way.
    ASSERT_EQ(zinqTransport_SetDescription(t, "marker"), ZINQ_OK);
    ASSERT_TRUE(d.waitForMessages(0, "S", 1));
    const Connection c = d.connections()[0];
    std::vector<std::string> listens, cancels;
    for (const auto &m : FakeDaemon::messagesOf(c, "L"))
        listens.push_back(fakedaemon::subjectField(m));
    for (const auto &m : FakeDaemon::messagesOf(c, "C"))
        cancels.push_back(fakedaemon::subjectField(m));
    EXPECT_EQ(listens, (std::vector<std::string>{"_INBOX.7F000001.5F0A1B.>", "A.>",
                                                 "_INBOX.host.DAEMON"}));
    EXPECT_EQ(cancels, std::vector<std::string>{"A.>"});
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, SettingsMessages)
{
    FakeDaemon d;
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    ASSERT_EQ(zinqTransport_SetDescription(t, "my app"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_SetEcho(t, ZINQ_FALSE), ZINQ_OK);
    ASSERT_EQ(zinqTransport_RequestReliability(t, 30.0), ZINQ_OK);
    // A refused setting must not reach the daemon. This call and the batch size after it fail
    // locally, which leaves exactly three "S" messages in the order of the successful calls.
    EXPECT_EQ(zinqTransport_RequestReliability(t, 0.0), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqTransport_SetBatchSize(t, 100), ZINQ_IPM_ONLY);
    ASSERT_TRUE(d.waitForMessages(0, "S", 3));
    const auto settings = FakeDaemon::messagesOf(d.connections()[0], "S");
    EXPECT_EQ(fakedaemon::stringField(settings[0], "control"), "D");
    EXPECT_EQ(fakedaemon::stringField(settings[0], "data"), "my app");
    EXPECT_EQ(fakedaemon::stringField(settings[1], "control"), "E");
    EXPECT_EQ(fakedaemon::stringField(settings[2], "control"), "R");
    const char *text = nullptr;
    // The description is also kept on the client's side, so it can be read back without asking the
    // daemon.
    ASSERT_EQ(zinqTransport_GetDescription(t, &text), ZINQ_OK);
    EXPECT_STREQ(text, "my app");
    // The intra-process transport has no daemon.
    EXPECT_EQ(zinqTransport_SetDescription(ZINQ_ID_PROCESS_TRANSPORT, "x"), ZINQ_NOT_PERMITTED);
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, SettingsFollowTheDaemonsVersion)
{
    // Which settings go out, by the daemon's version; below its gate a setting succeeds
    // without being sent.
    struct Case {
        zinq_i32 vmaj, vmin, vupd;
        const char *sent; // controls in order
    };
    // The rows sit on both sides of each gate: D and H need version 6, E and C need 8.0.2, R needs
    // 8.2. For example 8.0.1 gives "DH" and 8.0.2 gives "DHEC".
    constexpr Case kCases[] = {
        {5, 9, 9, ""},
        {6, 0, 0, "DH"},
        {8, 0, 1, "DH"},
        {8, 0, 2, "DHEC"},
        {8, 1, 0, "DHEC"},
        {8, 2, 0, "DHECR"},
        {9, 0, 0, "DHECR"},
    };
    for (const auto &c : kCases) {
        Script s;
        s.vmaj = c.vmaj;
        s.vmin = c.vmin;
        s.vupd = c.vupd;
        FakeDaemon d(s);
        zinqTransport t = 0;
        ASSERT_EQ(create(d, &t), ZINQ_OK);
        EXPECT_EQ(zinqTransport_SetDescription(t, "d"), ZINQ_OK);
        EXPECT_EQ(zinqTransport_SetHttpSpec(t, "h"), ZINQ_OK);
        EXPECT_EQ(zinqTransport_SetEcho(t, ZINQ_FALSE), ZINQ_OK);
        EXPECT_EQ(_zinqTransport_SetHiddenSubscriptions(t, ZINQ_TRUE), ZINQ_OK);
        EXPECT_EQ(zinqTransport_RequestReliability(t, 2.5), ZINQ_OK);
        // Reserved subjects may go out only with hidden subscriptions on.
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "_QZ.X.Y"), ZINQ_OK);
        // C is the control of the hidden subscriptions setting. For 8.0.1 it is not sent, so the
        // reserved subject stays refused although the setter itself returned ZINQ_OK.
        const bool hidden = strchr(c.sent, 'C') != nullptr;
        EXPECT_EQ(zinqTransport_Send(t, m), hidden ? ZINQ_OK : ZINQ_INVALID_SUBJECT);
        zinqMsg_Destroy(m);
        // A marker behind the settings.
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "MARK"), ZINQ_OK);
        ASSERT_EQ(zinqTransport_Send(t, m), ZINQ_OK);
        zinqMsg_Destroy(m);
        // Messages arrive in the order they were sent, so once MARK is in, a setting still absent
        // was not sent and is not merely late. The subject is compared because the reserved
        // message above may be a "D" too.
        ASSERT_TRUE(d.waitFor([](const auto &cs) {
            for (const auto &f : FakeDaemon::messagesOf(cs.at(0), "D"))
                if (fakedaemon::subjectField(f) == "MARK") return true;
            return false;
        }));
        std::string controls;
        for (const auto &f : FakeDaemon::messagesOf(d.connections()[0], "S"))
            controls += fakedaemon::stringField(f, "control");
        EXPECT_EQ(controls, c.sent) << c.vmaj << "." << c.vmin << "." << c.vupd;
        zinqTransport_Destroy(t);
    }
}

TEST_F(LinkTest, DeliversDaemonMessagesToMatchingListeners)
{
    Script quiet;
    quiet.sendConnected = false; // the wildcard below sees only the test's messages
    FakeDaemon d(quiet);
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    // The listeners hold the addresses of these objects. They are filled only while this thread
    // dispatches the queue below, so they need no lock.
    Received wild, exact, inbox;
    zinqEvent e1 = 0, e2 = 0, e3 = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&e1, queue_, collect, t, ">", &wild), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&e2, queue_, collect, t, "A.B", &exact), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&e3, queue_, collect, t, "_INBOX.7F000001.5F0A1B.4",
                                       &inbox),
              ZINQ_OK);
    auto data = [](const char *subject, int n) {
        return fakedaemon::envelope(subject, "D",
                                    [n](zinqMsg m) { zinqMsg_AddI32Ex(m, "n", n, 0); });
    };
    // "A.B" matches both ">" and the exact listener, "C.D" only the wildcard. Together with the
    // inbox message this makes the counts 2, 1 and 1 awaited below.
    ASSERT_TRUE(d.send(data("A.B", 1)));
    ASSERT_TRUE(d.send(data("C.D", 2)));
    // An inbox message reaches only inbox listeners, never the wildcard.
    ASSERT_TRUE(d.send(data("_INBOX.7F000001.5F0A1B.4", 3)));
    ASSERT_TRUE(dispatchUntil(queue_, [&] {
        return wild.messages.size() == 2 && exact.messages.size() == 1 &&
               inbox.messages.size() == 1;
    })) << wild.messages.size() << " " << exact.messages.size() << " " << inbox.messages.size();
    EXPECT_EQ(wild.subjects, (std::vector<std::string>{"A.B", "C.D"}));
    zinq_i32 n = 0;
    ASSERT_EQ(zinqMsg_GetI32Ex(inbox.messages[0], "n", &n, 0), ZINQ_OK);
    EXPECT_EQ(n, 3);
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, PublishesAsEnvelopesAndRefusesReservedSubjects)
{
    FakeDaemon d;
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "x", 7, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "_QZ.X"), ZINQ_OK);
    EXPECT_EQ(zinqTransport_Send(t, m), ZINQ_INVALID_SUBJECT);
    // The same message is used again after the refusal; a refused send leaves it with the caller,
    // and only the subject has to change.
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
    EXPECT_EQ(zinqTransport_Send(t, m), ZINQ_OK);
    ASSERT_TRUE(d.waitForMessages(0, "D", 1));
    const Bytes sent = FakeDaemon::messagesOf(d.connections()[0], "D")[0];
    // The first data message the daemon got is "A.B", so the refused "_QZ.X" did not go out before
    // it.
    EXPECT_EQ(fakedaemon::subjectField(sent), "A.B");
    zinqMsg_Destroy(m);
    zinqTransport_Destroy(t);
}

// A responder inside the fake daemon: every "D" with a reply subject is answered there.
void answerRequests(FakeDaemon &d, const Bytes &frame)
{
    // The handler sees the client's other messages as well, such as inits and listens, and must
    // leave those alone.
    if (fakedaemon::stringField(frame, "mtype") != "D") return;
    // The requester's inbox travels in the "return" field. It is empty for a plain publish, which
    // gets no answer.
    const std::string inbox = fakedaemon::stringField(frame, "return");
    if (inbox.empty()) return;
    d.send(fakedaemon::envelope(inbox.c_str(), "D",
                                [](zinqMsg m) { zinqMsg_AddStringEx(m, "answer", "yes", 0); }));
}

TEST_F(LinkTest, RequestGetsItsReplyOrTimesOut)
{
    Script s;
    s.onMessage = answerRequests;
    FakeDaemon d(s);
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    zinqMsg request = nullptr, reply = nullptr;
    ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(request, "SERVICE.Q"), ZINQ_OK);
    // The test does not dispatch its own queue here: SendRequest waits for the reply itself, and
    // the reply then belongs to the caller.
    ASSERT_EQ(zinqTransport_SendRequest(t, request, &reply, 10.0), ZINQ_OK);
    const char *answer = nullptr;
    ASSERT_EQ(zinqMsg_GetStringEx(reply, "answer", &answer, 0), ZINQ_OK);
    EXPECT_STREQ(answer, "yes");
    zinqMsg_Destroy(reply);
    // The inbox numbers go on from the request's.
    char inbox[64];
    ASSERT_EQ(zinqTransport_CreateInbox(t, inbox, sizeof inbox), ZINQ_OK);
    EXPECT_STREQ(inbox, "_INBOX.7F000001.5F0A1B.2");
    zinqMsg_Destroy(request);
    zinqTransport_Destroy(t);

    // Nobody answers: 50, and no listener stays behind.
    FakeDaemon silent;
    ASSERT_EQ(create(silent, &t), ZINQ_OK);
    ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(request, "SERVICE.Q"), ZINQ_OK);
    reply = nullptr;
    EXPECT_EQ(zinqTransport_SendRequest(t, request, &reply, 0.2), ZINQ_TIMEOUT);
    EXPECT_EQ(reply, nullptr);
    // This is a new transport, so its numbering began again and the request used inbox 1.
    EXPECT_FALSE(zinqTransport_HasInterest(t, "_INBOX.7F000001.5F0A1B.1"));
    // The request's temporary listener must be gone from the table. The transport's own inbox
    // prefix is not counted there, so the expected number is 0.
    EXPECT_EQ(_zinqSublist_Count(record(t)->subs), 0u);
    zinqMsg_Destroy(request);
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, ConcurrentRequestsKeepFourIdleQueues)
{
    // The daemon holds the requests until all five are in, so that all five wait at once.
    struct Held {
        std::vector<Bytes> requests;
    };
    // Shared ownership lets the handler, which is copied into the daemon with the script, keep the
    // list alive for as long as it may be called.
    auto held = std::make_shared<Held>();
    Script s;
    s.onMessage = [held](FakeDaemon &d, const Bytes &frame) {
        if (fakedaemon::stringField(frame, "mtype") != "D") return;
        held->requests.push_back(frame);
        // If the client could not have five requests waiting together, this count would not be
        // reached and the requests would run into their 10 second limit.
        if (held->requests.size() < 5) return;
        for (const auto &r : held->requests) answerRequests(d, r);
    };
    FakeDaemon d(s);
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; i++)
        threads.emplace_back([&] {
            zinqMsg request = nullptr, reply = nullptr;
            zinqMsg_Create(&request);
            zinqMsg_SetSendSubject(request, "SERVICE.Q");
            if (zinqTransport_SendRequest(t, request, &reply, 10.0) == ZINQ_OK) ok++;
            // The reply stays null when the request fails, so it is destroyed only if there is
            // one.
            if (reply != nullptr) zinqMsg_Destroy(reply);
            zinqMsg_Destroy(request);
        });
    // The joins come before the checks, so the queues are looked at when no request is using one
    // any more.
    for (auto &th : threads) th.join();
    EXPECT_EQ(ok.load(), 5);
    EXPECT_EQ(record(t)->sendRequestQueues->nU, 4u);
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, DaemonGoneIsReportedAndTheLinkComesBack)
{
    FakeDaemon d;
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    Received adv, data;
    zinqEvent e1 = 0, e2 = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&e1, queue_, collect, t, "_QZ.WARN.SYSTEM.QZD.DISCONNECTED",
                                       &adv),
              ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&e2, queue_, collect, t, "A.B", &data), ZINQ_OK);
    // The three listens are the inbox prefix, the disconnect advisory and "A.B". Waiting for them
    // here means the first connection is complete before it is dropped.
    ASSERT_TRUE(d.waitForMessages(0, "L", 3));
    ASSERT_EQ(zinqTransport_SetDescription(t, "app"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_SetEcho(t, ZINQ_FALSE), ZINQ_OK);
    d.drop();
    // The advisory arrives like an ordinary message, through the queue, so the test has to
    // dispatch to see it.
    ASSERT_TRUE(dispatchUntil(queue_, [&] { return adv.messages.size() == 1; }));
    const char *name = nullptr;
    ASSERT_EQ(zinqMsg_GetStringEx(adv.messages[0], "ADV_NAME", &name, 0), ZINQ_OK);
    EXPECT_STREQ(name, "QZD.DISCONNECTED");
    // The reconnect: both inits carry the kept session, and the listens are made again.
    ASSERT_TRUE(d.waitForMessages(1, "I", 2));
    // The same three listens are expected on connection 1, the one made by the reconnect; the test
    // does nothing to renew them.
    ASSERT_TRUE(d.waitForMessages(1, "L", 3));
    const auto c = d.connections();
    for (const auto &init : FakeDaemon::messagesOf(c[1], "I")) {
        EXPECT_EQ(fakedaemon::stringField(init, "session"), "7F000001.5F0A1B");
        // The settings made meanwhile travel in the init messages.
        EXPECT_EQ(fakedaemon::stringField(init, "descr"), "app");
        EXPECT_TRUE(fakedaemon::hasField(init, "echo"));
    }
    std::vector<std::string> listens;
    for (const auto &m : FakeDaemon::messagesOf(c[1], "L"))
        listens.push_back(fakedaemon::subjectField(m));
    // The order in which listens are renewed is not part of the check, so they are compared
    // sorted. Upper case letters sort before the underscore, which puts "A.B" first.
    std::sort(listens.begin(), listens.end());
    EXPECT_EQ(listens, (std::vector<std::string>{"A.B", "_INBOX.7F000001.5F0A1B.>",
                                                 "_QZ.WARN.SYSTEM.QZD.DISCONNECTED"}));
    // And data flows again.
    ASSERT_TRUE(d.send(fakedaemon::envelope("A.B", "D", nullptr)));
    ASSERT_TRUE(dispatchUntil(queue_, [&] { return data.messages.size() == 1; }));
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, FailedReconnectIsRetried)
{
    // The daemon goes away; the first reconnect finds nobody, the retry ten seconds later
    // finds a new daemon on the same port.
    auto d = std::make_unique<FakeDaemon>();
    // Kept because the daemon object is destroyed below, while its successor must listen where the
    // client will look.
    const int port = d->port();
    zinqTransport t = 0;
    ASSERT_EQ(create(*d, &t), ZINQ_OK);
    // Reads the id of the reconnect timer now armed, or 0 when there is none. The reference is
    // released at the end of each call, so polling does not hold the transport.
    auto timer = [&] {
        zinq::ObjectRef<__zinqTransport> r;
        EXPECT_EQ(r.get(t, ZINQ_OBJTYPE_TRANSPORT, true), ZINQ_OK);
        return r->connection->daemonReconnectTimer;
    };
    // Destroying the daemon also takes away its listening port, so the first reconnect finds
    // nobody there.
    d.reset();
    zinqEvent first = 0;
    // The assignment inside the condition keeps the id of the first timer, which the next wait
    // needs to tell a second timer from it.
    ASSERT_TRUE(zinqtest::waitUntil([&] { return (first = timer()) != 0; }));
    // The first attempt has failed once a timer other than the first is armed.
    ASSERT_TRUE(zinqtest::waitUntil([&] { return timer() != 0 && timer() != first; }));
    FakeDaemon back(Script{}, port);
    ASSERT_TRUE(back.listening());
    // The wait is 30 seconds, well above the ten seconds until the retry.
    ASSERT_TRUE(back.waitForMessages(0, "I", 2, 30.0));
    // Even the first init carries the session here, whereas on a first connect only the second one
    // does. The client thus keeps its name towards a daemon that has never seen it.
    EXPECT_EQ(fakedaemon::stringField(FakeDaemon::messagesOf(back.connections()[0], "I")[0],
                                      "session"),
              "7F000001.5F0A1B");
    zinqTransport_Destroy(t);
}

TEST_F(LinkTest, SendsWhileDisconnectedFail)
{
    FakeDaemon d;
    zinqTransport t = 0;
    ASSERT_EQ(create(d, &t), ZINQ_OK);
    // Accepting has to stop before the drop. Otherwise a quick reconnect could succeed and the
    // sends below would be taken again.
    d.pauseAccepting(true);
    d.drop();
    ASSERT_TRUE(d.waitFor([](const auto &c) { return c.at(0).closed; }));
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
    // Until the client has seen the loss a send may still be taken, or fail on the broken
    // link (65, which makes the link gone at once); from then on sends find no link.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    zinq_status s = ZINQ_OK;
    // Ends with the awaited status or after ten seconds; in the second case the check after the
    // loop fails instead of the test hanging.
    while ((s = zinqTransport_Send(t, m)) != ZINQ_DAEMON_NOT_CONNECTED &&
           std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(s == ZINQ_OK || s == ZINQ_INVALID_IO_SOURCE) << s;
        std::this_thread::yield();
    }
    EXPECT_EQ(s, ZINQ_DAEMON_NOT_CONNECTED);
    zinqMsg_Destroy(m);
    zinqTransport_Destroy(t);
    d.pauseAccepting(false);
}

// A send hook that destroys its own transport: the send it guards finds the transport gone.
zinq_status destroyOwnTransport(zinqTransport transport, zinqMsg *, void *)
{
    zinqTransport_Destroy(transport);
    // Returning ZINQ_OK lets the send go on, so the status the test sees comes from the send
    // finding its transport gone and not from a veto by the hook.
    return ZINQ_OK;
}

TEST_F(LinkTest, SendOnATransportThatBecameInvalidIsRefused)
{
    // One send and one batch: each finds its transport destroyed by its hook.
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "single");
        FakeDaemon d;
        zinqTransport t = 0;
        ASSERT_EQ(create(d, &t), ZINQ_OK);
        zinqTransportHook hook = nullptr;
        ASSERT_EQ(zinqTransportHook_CreateSendHook(&hook, t, destroyOwnTransport, nullptr, nullptr),
                  ZINQ_OK);
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
        // The transport is destroyed inside this call, so the test does not destroy it again
        // afterwards.
        EXPECT_EQ(batch ? zinqTransport_Sendv(t, &m, 1) : zinqTransport_Send(t, m),
                  ZINQ_INVALID_TRANSPORT);
        zinqMsg_Destroy(m);
        zinqTransportHook_Destroy(hook);
        // The daemon got no data from it.
        EXPECT_TRUE(FakeDaemon::messagesOf(d.connections().at(0), "D").empty());
    }
}

TEST(LinkReconnect, BackOffWithinAMinute)
{
    // Both values are carried from call to call: the time of the last scheduling and the count of
    // losses. The function updates them, so the steps depend on their order.
    zinq_f64 last = 0;
    zinq_u32 n = 1;
    // Random 99 is the largest jitter.
    struct Step {
        zinq_f64 now;
        zinq_u32 base;
    };
    // The minute is measured from the step before, not from the first loss. 1040 is 10 s after
    // 1030, so the wait doubles from 2000 to 4000 ms; 1101 is 61 s after 1040, so the base falls
    // back to 0.
    constexpr Step kSteps[] = {
        {1000.0, 0},    // a first loss long after creation: the count starts again
        {1010.0, 0},    // second within the minute
        {1020.0, 1000}, // third waits about a second
        {1030.0, 2000},
        {1040.0, 4000},
        {1101.0, 0},    // more than 60 s after the last scheduling
    };
    for (const auto &s : kSteps) {
        const zinq_u32 ms = _zinqNetwork_ReconnectDelay(s.now, &last, &n, 99);
        // The jitter is added even where the base is 0: the step at 1000.0 gives 99 ms and the one
        // at 1020.0 gives 1099 ms.
        EXPECT_EQ(ms, s.base + 99) << s.now;
        EXPECT_EQ(last, s.now);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
