// Certified transports in separate processes through a real qzd on loopback: the library as
// an application loads it, announcements, searches, goodbyes and collisions as a plain client
// sees them, inbox monitors, reconnection, and certified data reaching a plain subscriber.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "libqzcm/cm_peer.h"
#include "libqzcm/cm_support.h"
#include "support/daemon.h"
#include "support/subscribed.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::Peer;

// One announcement-like message as a plain client saw it.
struct Seen {
    std::string subject, reply, code, name;
    std::vector<std::string> fieldNames;
    zinq_u32 inc = 0, flags = 0;
};

// The test process as a plain client of the daemon, listening on "_QZCM.>" and whatever else.
class CmSystem : public zinqtest::CmDaemonTest {
protected:
    void SetUp() override
    {
        CmDaemonTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
        ASSERT_EQ(zinqTransport_Create(&transport_, nullptr, nullptr, daemon_.c_str()), ZINQ_OK);
        ASSERT_EQ(zinqQueue_Create(&queue_), ZINQ_OK);
        ASSERT_EQ(zinqEvent_CreateListener(&seenListener_, queue_, onSeen, transport_, "_QZCM.>",
                                           this),
                  ZINQ_OK);
        ASSERT_TRUE(zinqtest::waitUntilSubscribed(transport_, queue_));
    }
    void TearDown() override
    {
        while (_zinq_IsOpen()) zinq_Close();
    }

    bool dispatchUntil(const std::function<bool()> &done, double seconds = 20)
    {
        return zinqtest::dispatchUntil(queue_, done, seconds);
    }
    std::vector<Seen> on(const std::string &subject) const
    {
        std::vector<Seen> found;
        for (const auto &s : seen_)
            if (s.subject == subject) found.push_back(s);
        return found;
    }

    static void onSeen(zinqEvent, zinqMsg msg, void *closure)
    {
        Seen s;
        const char *text = nullptr;
        if (zinqMsg_GetSendSubject(msg, &text) == ZINQ_OK) s.subject = text;
        if (zinqMsg_GetReplySubject(msg, &text) == ZINQ_OK && text != nullptr) s.reply = text;
        if (zinqMsg_GetStringEx(msg, "cmtyp", &text, 0) == ZINQ_OK) s.code = text;
        if (zinqMsg_GetStringEx(msg, "cmnam", &text, 0) == ZINQ_OK) s.name = text;
        zinqMsg_GetU32Ex(msg, "inc", &s.inc, 0);
        zinqMsg_GetU32Ex(msg, "cmflg", &s.flags, 0);
        zinq_u32 count = 0;
        zinqMsg_GetNumFields(msg, &count);
        for (zinq_u32 i = 0; i < count; ++i) {
            zinqMsgField f;
            if (zinqMsg_GetFieldByIndex(msg, &f, i) == ZINQ_OK)
                s.fieldNames.push_back(f.name != nullptr ? f.name : "");
        }
        static_cast<CmSystem *>(closure)->seen_.push_back(s);
    }

    zinqTransport transport_ = 0;
    zinqQueue queue_ = 0;
    zinqEvent seenListener_ = 0;
    std::vector<Seen> seen_;
};

TEST(CmLibrary, ResolvesTheCoreFromTheProcessAndExportsItsOwnNamesOnly)
{
    FILE *p = popen("readelf -d '" ZINQCM_LIBRARY_PATH "'", "r");
    ASSERT_NE(p, nullptr);
    const std::string dynamic = zinqtest::readStream(p);
    pclose(p);
    EXPECT_NE(dynamic.find("NEEDED"), std::string::npos);
    EXPECT_EQ(dynamic.find("[libzinq.so"), std::string::npos) << dynamic;

    // Exactly the committed list: its own names, the certified fields of messages, and the
    // listener side's decision that the distributed queue hands redirected messages to.
    std::set<std::string> exported, committed;
    p = popen("nm -D --defined-only '" ZINQCM_LIBRARY_PATH "'", "r");
    ASSERT_NE(p, nullptr);
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) {
        char kind = 0;
        char name[900] = "";
        if (sscanf(line, "%*s %c %899s", &kind, name) != 2 || kind == 'A') continue;
        exported.insert(name);
    }
    pclose(p);
    const std::string listPath = ZINQ_SOURCE_DIR "/tests/libqzcm/libzinqcm.exports";
    std::ifstream list(listPath);
    for (std::string name; std::getline(list, name);)
        if (!name.empty() && name[0] != '#') committed.insert(name);
    ASSERT_FALSE(committed.empty()) << listPath;
    for (const std::string &name : exported)
        EXPECT_TRUE(committed.count(name)) << "exported but not in " << listPath << ": " << name;
    for (const std::string &name : committed)
        EXPECT_TRUE(exported.count(name)) << "in " << listPath << " but not exported: " << name;

    void *core = dlopen(ZINQ_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(core, nullptr) << dlerror();
    void *cm = dlopen(ZINQCM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(cm, nullptr) << dlerror();
    using Version = const char *(*)(void);
    auto version = reinterpret_cast<Version>(dlsym(cm, "zinqcm_Version"));
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), "8.4.5");
    for (const char *name : {"_zinqcmGreenRoom_CollectMessages", "_zinqcmTransport_Create",
                             "_zinqcm_CMQDone", "__zinqcmTransport_Release", "__zinqcmSub_Release",
                             "zinqMsg_SetCMTimeLimit", "processDataMessage"})
        EXPECT_NE(dlsym(cm, name), nullptr) << name;
    // The two release entry points take a record and a flag and do nothing.
    using Release = void (*)(void *, int);
    reinterpret_cast<Release>(dlsym(cm, "__zinqcmTransport_Release"))(nullptr, 1);
    reinterpret_cast<Release>(dlsym(cm, "__zinqcmSub_Release"))(nullptr, 0);
    EXPECT_EQ(dlsym(cm, "msgList_Set"), nullptr);
}

// The application's core answers the version the test gives it; creation reads it there.
TEST(CmLibrary, ACoreBelowSixSevenIsRefused)
{
    struct Case {
        const char *version;
        zinq_status status;
    };
    constexpr Case kCases[] = {
        {"6.6", ZINQ_VERSION_MISMATCH}, {"6.7", ZINQ_OK}, {"7.0", ZINQ_OK}, {"beta", ZINQ_OK}};
    for (const auto &c : kCases) {
        Peer peer("-", {std::string("ZINQCM_TEST_CORE_VERSION=") + c.version});
        peer.command("cm VERSIONED");
        EXPECT_EQ(peer.expect("cm "), "cm " + std::to_string(c.status) +
                                          (c.status == ZINQ_OK ? " VERSIONED" : " "))
            << c.version;
    }
}

TEST(CmLibrary, EveryPublicCallWritesItsTraceLine)
{
    zinqtest::TempDir dir;
    const std::string file = dir.file("trace");
    {
        Peer peer("-", {"_QZ_TRACING_MODULES=CM", "_QZ_TRACING_FILE=" + file});
        peer.command("cm TRACED");
        EXPECT_EQ(peer.expect("cm "), "cm 0 TRACED");
        peer.command("send TRACE.X");
        EXPECT_EQ(peer.expect("sent "), "sent 0 1");
        peer.command("touch");
        EXPECT_EQ(peer.expect("touched"), "touched");
        peer.command("destroy");
        EXPECT_EQ(peer.expect("destroyed"), "destroyed 0");
        peer.command("quit");
    }
    const std::string trace = zinqtest::readFile(file);
    const char *kLines[] = {
        "zinqcmTransport_Create(", ", 10, \"TRACED\", 0, \"<NULL>\", 0, \"<NULL>\")",
        "zinqcmTransport_Send(", "zinqcm_Version()", "zinqcmTransport_GetTransport(",
        "zinqcmTransport_GetRelayAgent(", "zinqcmTransport_GetLedgerName(",
        "zinqcmTransport_GetSyncLedger(", "zinqcmTransport_GetRequestOld(",
        "zinqcmTransport_SyncLedger(", "zinqcmTransport_SetDefaultCMTimeLimit(",
        "zinqcmTransport_GetDefaultCMTimeLimit(",
        "zinqcmTransport_AddListener(", "\"TRACE.L\", \"TRACE.S\")",
        "zinqcmTransport_ExpireMessages(", "\"TRACE.S\", 1)", "zinqcmTransport_RemoveSendState(",
        "zinqcmTransport_ConnectToRelayAgent(", "zinqcmTransport_DisconnectFromRelayAgent(",
        "zinqMsg_SetCMTimeLimit(", "zinqMsg_GetCMTimeLimit(", "zinqMsg_GetCMSender(",
        "zinqMsg_GetCMSequence(", "zinqcmTransport_GetName(", "zinqcmTransport_DestroyEx(0, ",
        "zinqcmTransport_Destroy(",
    };
    for (const char *l : kLines) EXPECT_NE(trace.find(l), std::string::npos) << l << "\n" << trace;
}

// What a plain client on "_QZCM.>" sees of one certified transport: its announcement, an
// answer to a search, and its goodbye when its ordinary transport goes first.
TEST_F(CmSystem, AnnouncementSearchAndGoodbyeAsAPlainClientSeesThem)
{
    Peer peer(daemon_);
    peer.command("cm PEER.A requestOld");
    ASSERT_EQ(peer.expect("cm "), "cm 0 PEER.A");
    ASSERT_TRUE(dispatchUntil([&] { return !on("_QZCM.ACTIVE.PEER.A").empty(); }));
    const Seen ann = on("_QZCM.ACTIVE.PEER.A")[0];
    EXPECT_EQ(ann.code, "ANN");
    EXPECT_EQ(ann.name, "PEER.A");
    EXPECT_EQ(ann.inc, 1u);
    EXPECT_EQ(ann.flags, 4u);
    EXPECT_EQ(ann.fieldNames, (std::vector<std::string>{"cmtyp", "cmnam", "crt", "inc", "cmflg"}));
    EXPECT_EQ(ann.reply.rfind("_INBOX.", 0), 0u) << ann.reply;

    // A search for the name is answered with an announcement from its control inbox.
    zinqMsg request = nullptr, reply = nullptr;
    ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(request, "_QZCM.SEARCH.PEER.A"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(request, "cmtyp", "ANR", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(request, "cmnam", "SEARCHER", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(request, "cmdes", "PEER.A", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(request, "cmflg", 0, 0), ZINQ_OK);
    ASSERT_EQ(zinqTransport_SendRequest(transport_, request, &reply, 20), ZINQ_OK);
    const char *text = nullptr;
    EXPECT_EQ(zinqMsg_GetStringEx(reply, "cmtyp", &text, 0), ZINQ_OK);
    EXPECT_STREQ(text, "ANN");
    EXPECT_EQ(zinqMsg_GetReplySubject(reply, &text), ZINQ_OK);
    EXPECT_EQ(ann.reply, text);
    zinqMsg_Destroy(reply);
    zinqMsg_Destroy(request);

    peer.command("endtransport");
    EXPECT_EQ(peer.expect("ended"), "ended 0");
    ASSERT_TRUE(dispatchUntil([&] { return !on("_QZCM.NOT_ACTIVE.PEER.A").empty(); }));
    EXPECT_TRUE(on("_QZCM.NOT_ACTIVE.PEER.A")[0].fieldNames.empty());
    // The certified transport stays usable.
    peer.command("name");
    EXPECT_EQ(peer.expect("name "), "name 0 PEER.A");
    peer.command("destroy");
    EXPECT_EQ(peer.expect("destroyed"), "destroyed 0");
}

// Certified-messaging advisories reach listeners of the raising process only: the process
// sees its own, a plain client of the same daemon listening to every advisory sees none.
TEST_F(CmSystem, AdvisoriesStayInsideTheProcess)
{
    zinqEvent everything = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&everything, queue_, onSeen, transport_, "_QZ.>", this),
              ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(transport_, queue_));
    Peer peer(daemon_);
    peer.command("cm ADV.ONLY");
    ASSERT_EQ(peer.expect("cm "), "cm 0 ADV.ONLY");
    peer.command("send ADV.DONE");
    EXPECT_EQ(peer.expect("sent "), "sent 0 1");
    peer.command("add ABSENT ADV.KEPT");
    EXPECT_EQ(peer.expect("added "), "added 0");
    peer.command("send ADV.KEPT");
    EXPECT_EQ(peer.expect("sent "), "sent 0 1");
    peer.command("destroy");
    EXPECT_EQ(peer.expect("destroyed"), "destroyed 0");
    EXPECT_FALSE(peer.expect("adv _QZ.INFO.QZCM.DELIVERY.COMPLETE.ADV.DONE").empty());
    EXPECT_FALSE(peer.expect("adv _QZ.ERROR.QZCM.DELIVERY.FAILED.ADV.KEPT").empty());
    // Everything the peer sent before its marker has reached this client once the marker has.
    peer.command("plain _QZCM.MARK.ADV");
    ASSERT_TRUE(dispatchUntil([&] { return !on("_QZCM.MARK.ADV").empty(); }));
    for (const auto &s : seen_)
        EXPECT_EQ(s.subject.find(".QZCM."), std::string::npos) << s.subject;
    zinqEvent_DestroyEx(everything, nullptr);
}

// Two processes with one name: each raises the collision naming the other's inbox, one SAM
// answers the later announcement, and nothing follows.
TEST_F(CmSystem, TwoTransportsOfOneNameCollideOnce)
{
    Peer first(daemon_), second(daemon_);
    first.command("cm TWIN");
    ASSERT_EQ(first.expect("cm "), "cm 0 TWIN");
    ASSERT_TRUE(dispatchUntil([&] { return on("_QZCM.ACTIVE.TWIN").size() == 1; }));
    const std::string firstInbox = on("_QZCM.ACTIVE.TWIN")[0].reply;
    second.command("cm TWIN");
    ASSERT_EQ(second.expect("cm "), "cm 0 TWIN");
    const std::string a1 = first.expect("adv _QZ.ERROR.QZCM.REGISTRATION.COLLISION.TWIN");
    const std::string a2 = second.expect("adv _QZ.ERROR.QZCM.REGISTRATION.COLLISION.TWIN");
    ASSERT_FALSE(a1.empty());
    ASSERT_FALSE(a2.empty());
    // Everything each sent before its marker has arrived once the markers have.
    first.command("plain _QZCM.MARK.FIRST");
    second.command("plain _QZCM.MARK.SECOND");
    ASSERT_TRUE(dispatchUntil([&] {
        return !on("_QZCM.MARK.FIRST").empty() && !on("_QZCM.MARK.SECOND").empty();
    }));
    const auto all = on("_QZCM.ACTIVE.TWIN");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].code, "ANN");
    EXPECT_EQ(all[1].code, "ANN");
    EXPECT_EQ(all[2].code, "SAM");
    EXPECT_EQ(all[2].reply, firstInbox);
    const std::string secondInbox = all[1].reply;
    EXPECT_NE(a1.find("confl_inbox=\"" + secondInbox + "\""), std::string::npos) << a1;
    EXPECT_NE(a2.find("confl_inbox=\"" + firstInbox + "\""), std::string::npos) << a2;
    EXPECT_NE(a1.find("name=\"TWIN\""), std::string::npos) << a1;
    EXPECT_NE(a1.find("confl_addr="), std::string::npos) << a1;
    EXPECT_NE(a1.find("127.0.0.1"), std::string::npos) << a1;
    EXPECT_TRUE(first.expect("adv ", 0.2).empty());
    EXPECT_TRUE(second.expect("adv ", 0.2).empty());
}

// A transport that knows another name as a peer learns its address from its announcement and
// notices, through the inbox monitor, when its process is killed.
TEST_F(CmSystem, APeerIsMarkedGoneWhenItsProcessIsKilled)
{
    zinqcmTransport cm = 0;
    ASSERT_EQ(zinqcmTransport_Create(&cm, transport_, "WATCHER", ZINQ_FALSE, nullptr, ZINQ_FALSE,
                                     nullptr),
              ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "WATCHED", "WATCH.S"), ZINQ_OK);
    auto peerInbox = [&] {
        CmRecord rec(cm);
        _zinqcmPeer p = _zinqcmPeer_FindByName(rec.get(), "WATCHED");
        return p != nullptr && p->inbox != nullptr ? std::string(p->inbox) : std::string();
    };
    // Its listener on the peer's announcements must be in place at the daemon first.
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(transport_, queue_));
    Peer watched(daemon_);
    watched.command("cm WATCHED");
    ASSERT_EQ(watched.expect("cm "), "cm 0 WATCHED");
    ASSERT_TRUE(dispatchUntil([&] { return !peerInbox().empty(); }));
    const std::string inbox = peerInbox();
    watched.kill(SIGKILL);
    ASSERT_TRUE(dispatchUntil([&] { return peerInbox().empty(); }, 60));
    {
        CmRecord rec(cm);
        _zinqcmPeer p = _zinqcmPeer_FindByName(rec.get(), "WATCHED");
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->old_inbox, nullptr);
        EXPECT_EQ(inbox, p->old_inbox);
    }
    // Destroyed before the library closes, so that its control thread is joined.
    zinqcmTransport_Destroy(cm);
}

// After the daemon restarts, the reconnected transport announces its name again.
TEST_F(CmSystem, TheReconnectedTransportAnnouncesAgain)
{
    struct Sends {
        std::atomic<int> announcements{0};
    } sends;
    auto hook = [](zinqTransport, zinqMsg *msg, void *c) {
        const char *subject = nullptr;
        if (msg != nullptr && zinqMsg_GetSendSubject(*msg, &subject) == ZINQ_OK &&
            std::string(subject) == "_QZCM.ACTIVE.RETURNER")
            static_cast<Sends *>(c)->announcements++;
        return ZINQ_OK;
    };
    zinqTransportHook h = nullptr;
    ASSERT_EQ(zinqTransportHook_CreateSendHook(&h, transport_, hook, nullptr, &sends), ZINQ_OK);
    zinqcmTransport cm = 0;
    ASSERT_EQ(zinqcmTransport_Create(&cm, transport_, "RETURNER", ZINQ_FALSE, nullptr, ZINQ_FALSE,
                                     nullptr),
              ZINQ_OK);
    EXPECT_EQ(sends.announcements.load(), 1);
    qzd_.stop(SIGKILL);
    ASSERT_TRUE(qzd_.start() > 0);
    ASSERT_TRUE(qzd_.waitReady());
    EXPECT_TRUE(dispatchUntil([&] { return sends.announcements.load() == 2; }, 60));
    zinqcmTransport_Destroy(cm);
    zinqTransportHook_Destroy(h);
}

// Certified data from another process reaches a plain subscriber with its user fields and the
// certified envelope, numbered per subject.
TEST_F(CmSystem, CertifiedDataReachesAPlainSubscriber)
{
    struct Got {
        std::vector<zinq_u64> seqs;
        std::vector<std::string> x, sender;
    } got;
    auto onData = [](zinqEvent, zinqMsg m, void *c) {
        auto *g = static_cast<Got *>(c);
        zinq_u64 seq = 0;
        const char *text = "";
        zinqMsg_GetCMSequence(m, &seq);
        g->seqs.push_back(seq);
        zinqMsg_GetStringEx(m, "x", &text, 0);
        g->x.push_back(text);
        zinqMsg_GetCMSender(m, &text);
        g->sender.push_back(text);
    };
    zinqEvent listener = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&listener, queue_, onData, transport_, "CM.DATA", &got),
              ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(transport_, queue_));
    Peer sender(daemon_);
    sender.command("cm DATA.SENDER");
    ASSERT_EQ(sender.expect("cm "), "cm 0 DATA.SENDER");
    sender.command("send CM.DATA");
    EXPECT_EQ(sender.expect("sent "), "sent 0 1");
    sender.command("send CM.DATA");
    EXPECT_EQ(sender.expect("sent "), "sent 0 2");
    ASSERT_TRUE(dispatchUntil([&] { return got.seqs.size() == 2; }));
    EXPECT_EQ(got.seqs, (std::vector<zinq_u64>{1, 2}));
    EXPECT_EQ(got.x, (std::vector<std::string>{"v", "v"}));
    EXPECT_EQ(got.sender[0], "DATA.SENDER");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
