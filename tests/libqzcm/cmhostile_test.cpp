// Certified control messages from peers that lie: invented names by the hundred, numbers at the
// end of the 64-bit range, names longer than any certified name, acceptances nobody asked for,
// notices naming hundreds of subjects. What they can make a certified transport hold stays
// bounded, and an honest peer is still served.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "libqzcm/cm_script.h"
#include "libqzcm/cmlsnctl.h"
#include "libqzcm/cmlsndeliver.h"
#include "libqzcm/cmsendack.h"
#include "support/logcapture.h"
#include "zinq/dispatcher.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::Receiver;
using zinqtest::Script;

constexpr zinq_u32 kCreation = 777;

class CmHostile : public zinqtest::CmWorld {
protected:
    void SetUp() override
    {
        CmWorld::SetUp();
        cm_ = make("TARGET");
        CmRecord rec(cm_);
        inbox_ = rec->inbox;
    }

    void post(Script &from, const char *code, const char *subject, bool publisher,
              const std::vector<std::pair<const char *, zinq_u64>> &fields)
    {
        Script::post(from.control(code, subject, publisher, inbox_, fields));
    }

    zinqcmEvent listen(const char *subject, Receiver &r)
    {
        zinqcmEvent ev = 0;
        EXPECT_EQ(zinqcmEvent_CreateListener(&ev, queue_, Receiver::onMessage, cm_, subject, &r),
                  ZINQ_OK);
        return ev;
    }

    size_t publisherRecords()
    {
        CmRecord rec(cm_);
        size_t n = 0;
        _zinqDpa all = _zinqSublist_All(rec->activeSubList);
        for (zinq_u32 i = 0; all != nullptr && i < all->nU; ++i)
            n += static_cast<_zinqcmSub>(all->a[i])->cpSet->nU;
        return n;
    }

    zinqcmTransport cm_ = 0;
    std::string inbox_;
};

// Data from hundreds of invented publishers on a listener's subject: the records of publishers
// that never answered are bounded (the oldest forgotten), and an honest publisher registers
// and delivers in the middle of the flood.
TEST_F(CmHostile, AFloodOfInventedPublishersStaysBounded)
{
    Receiver r;
    zinqcmEvent ev = listen("F.S", r);
    Script honest(queue_, "HONEST");
    for (int i = 0; i < 300; ++i) {
        Script liar(queue_, "LIAR." + std::to_string(i));
        Script::post(liar.data("F.S", 5, kCreation));
        if (i != 150) continue;
        // An honest publisher answers its registration at once.
        Script::post(honest.data("F.S", 1, kCreation));
        ASSERT_TRUE(honest.waitFor("RRQ"));
        post(honest, "RAC", "F.S", true, {{"seql", 1}, {"crt", kCreation}});
        honest.barrier("TARGET");
    }
    honest.barrier("TARGET");
    EXPECT_LE(publisherRecords(), ZINQCM_UNACCEPTED_PUBLISHERS + 1);
    {
        CmRecord rec(cm_);
        EXPECT_LE(rec->peers->nU, ZINQCM_UNACCEPTED_PUBLISHERS + 1);
    }
    ASSERT_TRUE(waitFor([&] {
        for (const auto &d : r.got)
            if (d.sender == "HONEST" && d.seq == 1) return true;
        return false;
    }));
    CmRecord rec(cm_);
    EXPECT_NE(zinqtest::publisherOf(rec.get(), "F.S", "HONEST"), nullptr);
    (void)ev;
}

// An acceptance that answers no request of ours makes nothing.
TEST_F(CmHostile, AnAcceptanceNobodyAskedForIsIgnored)
{
    Receiver r;
    zinqcmEvent ev = listen("F.S", r);
    Script liar(queue_, "LIAR");
    post(liar, "RAC", "F.S", true, {{"seql", 1}, {"crt", kCreation}});
    liar.barrier("TARGET");
    EXPECT_EQ(publisherRecords(), 0u);
    CmRecord rec(cm_);
    EXPECT_EQ(_zinqcmPeer_FindByName(rec.get(), "LIAR"), nullptr);
    (void)ev;
}

// A data-pending notice naming hundreds of subjects nobody listens to keeps pending records up
// to the bound of one publisher; an honest publisher's notice still counts.
TEST_F(CmHostile, DataPendingNoticesAreBoundedPerPublisher)
{
    Script liar(queue_, "LIAR");
    zinqMsg dap = liar.control("DAP", nullptr, true, inbox_);
    for (zinq_u32 i = 0; i < ZINQCM_PENDING_PER_PUBLISHER + 100; ++i)
        ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(dap, "cmsub", ("P." + std::to_string(i)).c_str(),
                                               0),
                  ZINQ_OK);
    // A subject field that is no subject is skipped.
    ASSERT_EQ(zinqMsg_AddStringEx(dap, "cmsub", "P.NOT.A.SUBJECT.FIELD", 0), ZINQ_OK);
    Script::post(dap);
    liar.barrier("TARGET");
    EXPECT_EQ(publisherRecords(), ZINQCM_PENDING_PER_PUBLISHER);
    Script honest(queue_, "HONEST");
    zinqMsg one = honest.control("DAP", nullptr, true, inbox_);
    ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(one, "cmsub", "H.S", 0), ZINQ_OK);
    Script::post(one);
    honest.barrier("TARGET");
    CmRecord rec(cm_);
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    ASSERT_GE(_zinqSubject_InitFromString(wire, sizeof wire, "H.S"), 0);
    _zinqcmSub pending = _zinqcm_FindSubscription(rec.get(), wire);
    ASSERT_NE(pending, nullptr);
    EXPECT_NE(_zinqcmSub_FindPublisher(pending, "HONEST"), nullptr);
    size_t records = 0;
    _zinqDpa all = _zinqSublist_All(rec->activeSubList);
    for (zinq_u32 i = 0; all != nullptr && i < all->nU; ++i) records += 1;
    EXPECT_LE(records, ZINQCM_PENDING_PER_PUBLISHER + 1);
}

// Hitting the bound of pending records is said once in the log, not once per subject or
// notice, whichever publisher hits it next.
TEST_F(CmHostile, TheBoundOfPendingRecordsIsLoggedOnce)
{
    LogCapture log;
    for (const char *name : {"LIAR", "LIAR", "OTHER.LIAR"}) {
        Script liar(queue_, name);
        zinqMsg dap = liar.control("DAP", nullptr, true, inbox_);
        for (zinq_u32 i = 0; i < ZINQCM_PENDING_PER_PUBLISHER + 10; ++i)
            ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(
                          dap, "cmsub", (std::string(name) + "." + std::to_string(i)).c_str(), 0),
                      ZINQ_OK);
        Script::post(dap);
        liar.barrier("TARGET");
    }
    const std::string text = log.text();
    const std::string line = "zinqcm: TARGET: publisher LIAR names more than " +
                             std::to_string(ZINQCM_PENDING_PER_PUBLISHER) +
                             " subjects nobody listens to; the others are not kept";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("names more than", at + line.size()), std::string::npos) << text;
    EXPECT_EQ(publisherRecords(), 2 * ZINQCM_PENDING_PER_PUBLISHER);
}

// At the sender: confirmations, requests and disconnects from invented names, with numbers at
// the end of the range and names too long to be certified names, make no peer and move nothing;
// an honest listener registers and confirms through it all.
TEST_F(CmHostile, ASenderMakesNoPeersForStrangersAndClampsTheirNumbers)
{
    Script honest(queue_, "HONEST");
    ASSERT_EQ(zinqcmTransport_AddListener(cm_, "HONEST", "S.T"), ZINQ_OK);
    for (int i = 0; i < 5; ++i) send(cm_, "S.T");
    // Eleven tokens of twenty: a subject of 230 characters, too long for a certified name.
    std::string longName(20, 'N');
    for (int i = 0; i < 10; ++i) longName += "." + std::string(20, 'N');
    for (int i = 0; i < 200; ++i) {
        Script liar(queue_, "LIAR." + std::to_string(i));
        post(liar, "ACK", "S.T", false, {{"seql", UINT64_MAX}});
        post(liar, "NAK", "S.T", false, {{"seql", 1}, {"seqh", UINT64_MAX}});
        post(liar, "ACC", "S.T", false, {{"msgaccsize", 1}});
        post(liar, "RDS", "S.T", false, {});
        post(liar, "RRQ", "S.UNKNOWN", false, {{"cmflg", 4}});
    }
    Script named(queue_, longName);
    post(named, "RRQ", "S.T", false, {{"cmflg", 0}});
    post(named, "RDS", "S.T", false, {});
    named.barrier("TARGET");
    EXPECT_TRUE(named.codes().empty());
    {
        CmRecord rec(cm_);
        EXPECT_EQ(rec->peers->nU, 1u); // HONEST, named in advance
        EXPECT_EQ(rec.stored("S.T"), 5u);
    }
    // The honest listener's own numbers beyond what was sent are clamped to the last one sent.
    post(honest, "RRQ", "S.T", false, {{"cmflg", 4}});
    post(honest, "NAK", "S.T", false, {{"seql", 4}, {"seqh", UINT64_MAX}});
    honest.barrier("TARGET");
    ASSERT_EQ(honest.count("RAC"), 1u);
    EXPECT_EQ(honest.of("RAC")[0].field("seql"), "1");
    EXPECT_EQ(honest.of("RAC")[0].field("seqh"), "5");
    ASSERT_EQ(honest.count("DAT"), 1u);
    post(honest, "ACK", "S.T", false, {{"seql", UINT64_MAX}});
    honest.barrier("TARGET");
    CmRecord rec(cm_);
    EXPECT_EQ(rec.stored("S.T"), 0u);
    _zinqcmSendListener sl =
        _zinqcmSendSubject_FindSendListener(rec.sendSubject("S.T"), "HONEST");
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(sl->seqno, 5u);
    EXPECT_EQ(sl->hiNakSeqno, 0u);
}

// Data messages delivered on several threads at once each get a task number of their own.
TEST_F(CmHostile, TaskNumbersAreUniqueAcrossThreads)
{
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<zinq_u32>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < kEach; ++i) taken[t].push_back(_zinqcm_NextTaskNumber());
        });
    for (auto &t : threads) t.join();
    std::set<zinq_u32> all;
    for (const auto &v : taken) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// A certified request waits once for its whole time limit, however much else its private queue
// dispatches meanwhile: here certified data of a publisher that never registers, which is held
// and never delivered.
TEST_F(CmHostile, ARequestWaitsOnceForItsWholeTimeLimit)
{
    struct Flood {
        std::atomic<bool> stop{false}, running{false};
        std::string inbox;
        std::mutex lock;
    } flood;
    zinqQueue spyQueue = 0;
    ASSERT_EQ(zinqQueue_Create(&spyQueue), ZINQ_OK);
    zinqEvent spy = 0;
    auto onRequest = [](zinqEvent, zinqMsg msg, void *closure) {
        auto f = static_cast<Flood *>(closure);
        const char *reply = nullptr;
        if (zinqMsg_GetReplySubject(msg, &reply) != ZINQ_OK || reply == nullptr) return;
        std::lock_guard<std::mutex> g(f->lock);
        f->inbox = reply;
    };
    ASSERT_EQ(zinqEvent_CreateListener(&spy, spyQueue, onRequest, ZINQ_ID_PROCESS_TRANSPORT,
                                       "R.Q", &flood),
              ZINQ_OK);
    zinqDispatcher dispatcher = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&dispatcher, spyQueue, -1), ZINQ_OK);
    Script liar(queue_, "LIAR");
    std::thread flooder([&] {
        while (!flood.stop) {
            std::string to;
            {
                std::lock_guard<std::mutex> g(flood.lock);
                to = flood.inbox;
            }
            if (!to.empty()) {
                flood.running = true;
                Script::post(liar.data(to.c_str(), 5, kCreation));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    zinqMsg request = nullptr, reply = nullptr;
    ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(request, "R.Q"), ZINQ_OK);
    EXPECT_EQ(zinqcmTransport_SendRequest(cm_, request, &reply, 1.0), ZINQ_TIMEOUT);
    const bool floodedMeanwhile = flood.running.load();
    flood.stop = true;
    flooder.join();
    EXPECT_TRUE(floodedMeanwhile);
    EXPECT_EQ(reply, nullptr);
    zinqMsg_Destroy(request);
    zinqDispatcher_Destroy(dispatcher);
    zinqEvent_DestroyEx(spy, nullptr);
    zinqQueue_DestroyEx(spyQueue, nullptr, nullptr);
}

// A certified request whose transport is destroyed while it waits ends its wait with the
// transport's failure, not at the end of its time limit.
TEST_F(CmHostile, ARequestEndsItsWaitWhenItsTransportGoes)
{
    zinqcmTransport requester = make("REQUESTER");
    zinqQueue spyQueue = 0;
    ASSERT_EQ(zinqQueue_Create(&spyQueue), ZINQ_OK);
    std::atomic<bool> asked{false};
    zinqEvent spy = 0;
    auto onRequest = [](zinqEvent, zinqMsg, void *closure) {
        static_cast<std::atomic<bool> *>(closure)->store(true);
    };
    ASSERT_EQ(zinqEvent_CreateListener(&spy, spyQueue, onRequest, ZINQ_ID_PROCESS_TRANSPORT,
                                       "R.GONE", &asked),
              ZINQ_OK);
    zinqDispatcher dispatcher = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&dispatcher, spyQueue, -1), ZINQ_OK);
    std::atomic<zinq_status> status{ZINQ_OK};
    std::atomic<bool> returned{false};
    std::thread waiting([&] {
        zinqMsg request = nullptr, reply = nullptr;
        zinqMsg_Create(&request);
        zinqMsg_SetSendSubject(request, "R.GONE");
        // Long enough that a wait running to its limit is plainly the fault.
        status = zinqcmTransport_SendRequest(requester, request, &reply, 60);
        if (reply != nullptr) zinqMsg_Destroy(reply);
        zinqMsg_Destroy(request);
        returned = true;
    });
    ASSERT_TRUE(waitFor([&] { return asked.load(); }));
    EXPECT_EQ(zinqcmTransport_Destroy(requester), ZINQ_OK);
    made_.erase(std::find(made_.begin(), made_.end(), requester));
    const bool ended = waitFor([&] { return returned.load(); }, 30);
    waiting.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(status.load(), ZINQ_INVALID_TRANSPORT);
    zinqDispatcher_Destroy(dispatcher);
    zinqEvent_DestroyEx(spy, nullptr);
    zinqQueue_DestroyEx(spyQueue, nullptr, nullptr);
}

// The send subject of a reply to a temporary inbox goes once the reply is confirmed and the
// requester has left; a requester the review declares gone gets its reply given up.
TEST_F(CmHostile, ReplySubjectsOfTemporaryInboxesDoNotStay)
{
    zinqtest::MovedClock clock;
    zinqcmTransport requester = make("REQUESTER");
    struct Replier {
        zinqcmTransport cm;
        int answered = 0;
    } replier{cm_};
    zinqcmEvent ev = 0;
    auto onRequest = [](zinqcmEvent, zinqMsg msg, void *closure) {
        auto r = static_cast<Replier *>(closure);
        zinqMsg answer = nullptr;
        zinqMsg_Create(&answer);
        zinqMsg_AddStringEx(answer, "x", "r", 0);
        EXPECT_EQ(zinqcmTransport_SendReply(r->cm, answer, msg), ZINQ_OK);
        zinqMsg_Destroy(answer);
        ++r->answered;
    };
    zinqQueue replies = 0;
    ASSERT_EQ(zinqQueue_Create(&replies), ZINQ_OK);
    ASSERT_EQ(zinqcmEvent_CreateListener(&ev, replies, onRequest, cm_, "R.Q", &replier), ZINQ_OK);
    zinqDispatcher dispatcher = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&dispatcher, replies, -1), ZINQ_OK);
    auto inboxSubjects = [&] {
        CmRecord rec(cm_);
        size_t n = 0;
        _zinqDpa all = _zinqSublist_All(rec->activeSndList);
        for (zinq_u32 i = 0; all != nullptr && i < all->nU; ++i)
            n += static_cast<_zinqcmSendSubject>(all->a[i])->tmpRequester != nullptr ? 1 : 0;
        return n;
    };
    zinqMsg request = nullptr, reply = nullptr;
    ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(request, "R.Q"), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_SendRequest(requester, request, &reply, 20), ZINQ_OK);
    zinqMsg_Destroy(reply);
    ASSERT_TRUE(waitFor([&] { return inboxSubjects() == 0; }));

    // A requester that goes away before confirming: its reply stays until the review gives up
    // on it.
    zinqcmTransport_Destroy(requester);
    Script gone(queue_, "GONE");
    zinqMsg fake = nullptr;
    ASSERT_EQ(zinqMsg_Create(&fake), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(fake, "R.Q"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(fake, (gone.inbox() + ".R").c_str()), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(fake), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(fake, "cmnam", "GONE", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(fake, "tmpinbox", 1, 0), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(fake), ZINQ_OK);
    Script::post(fake);
    ASSERT_TRUE(waitFor([&] { return inboxSubjects() == 1; }));
    {
        // The requester's address is known (as a registration would have taught it).
        CmRecord rec(cm_);
        zinq_bool moved = ZINQ_FALSE;
        _zinqcmPeer peer = nullptr;
        ASSERT_EQ(_zinqcmPeer_UpdateByName(rec.get(), "GONE", gone.inbox().c_str(), &moved, &peer),
                  ZINQ_OK);
    }
    for (int review = 1; review <= 6 && inboxSubjects() != 0; ++review) {
        zinqtest::MovedClock::move(120);
        zinqtest::kickTimers(queue_);
        ASSERT_TRUE(waitFor([&] { return gone.count("RAK") >= size_t(review - 1); }));
    }
    ASSERT_TRUE(waitFor([&] { return inboxSubjects() == 0; }));
    ASSERT_TRUE(waitFor([&] { return !named("DELIVERY.FAILED._INBOX.").empty(); }));
    EXPECT_EQ(named("DELIVERY.FAILED._INBOX.")[0].field("listener"), "GONE");
    zinqDispatcher_Destroy(dispatcher);
    zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr);
    zinqQueue_DestroyEx(replies, nullptr, nullptr);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
