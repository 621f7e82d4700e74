// The cache and snapshot protocol seen from the clients: snapshot requests, listen-start
// advisories (a raw link client of protocol 5 subscribing with a reply subject), merging,
// subjects added and removed while running, and the advisories the cache follows.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "qzcache/cachekit.h"
#include "support/rawclient.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cachetest::Cache;
using cachetest::Client;
using cachetest::configure;
using cachetest::Qzd;
using zinqtest::TempDir;
using zinqtest::waitFor;

class CacheProtocol : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qzd.start()); }
    // Configures the store with the service and daemon and these subjects, starts qzcache.
    void run(std::vector<std::string> subjects, std::vector<std::string> args = {"-no-http"})
    {
        std::vector<std::string> conf = {"-service", service, "-daemon", qzd.daemon()};
        if (std::find(args.begin(), args.end(), "-memory-only") != args.end())
            conf.push_back("-memory-only");
        conf.insert(conf.end(), subjects.begin(), subjects.end());
        ASSERT_EQ(configure(store, conf), 0);
        cache = std::make_unique<Cache>(store, args);
        cache->start();
        ASSERT_TRUE(cache->await("qzcache running")) << cache->log();
        client = std::make_unique<Client>(service, qzd.daemon());
        ASSERT_TRUE(client->ok());
    }
    // Publishes a.b and a.c and waits until both are cached.
    void learnAbAc()
    {
        client->publishText("a.b", "v", "b1");
        client->publishText("a.c", "v", "c1");
        auto texts = client->until("_SNAP.a.*", [](const std::vector<std::string> &t) {
            return t.size() == 2;
        });
        ASSERT_EQ(texts.size(), 2u);
    }
    void TearDown() override
    {
        client.reset();
        if (cache != nullptr) {
            EXPECT_EQ(cache->stop(), 0) << cache->log();
        }
    }
    Qzd qzd;
    TempDir dir;
    std::string service = std::to_string(zinqtest::unusedPort());
    std::string store = dir.file("cache.db");
    std::unique_ptr<Cache> cache;
    std::unique_ptr<Client> client;
};

// Pattern a.*: a snapshot of the pattern gets one reply per learned subject, each the last
// message field for field; one of a subject gets its one; without reply subject nothing; an
// empty message (8 bytes) is never sent. The served counter counts what the clients got.
TEST_F(CacheProtocol, SnapshotsAnswerWithTheLastMessages)
{
    run({"-add", "a.*", "replace"});
    client->publishText("a.b", "v", "b0");
    learnAbAc();
    client->publishText("a.b", "v", "b2");
    client->publish("a.d", [](zinqMsg) {}); // no field: never sent
    client->until("_SNAP.a.b", [](const std::vector<std::string> &t) {
        return t.size() == 1 && t[0].find("b2") != std::string::npos;
    });
    client->request("_SNAP.a.b", false); // no reply subject: nothing, not counted

    struct Case {
        const char *snap;
        std::vector<std::string> texts;
    };
    const Case kCases[] = {
        {"_SNAP.a.*", {"{v=\"b2\"}", "{v=\"c1\"}"}},
        {"_SNAP.a.b", {"{v=\"b2\"}"}},
        {"_SNAP.a.>", {"{v=\"b2\"}", "{v=\"c1\"}"}},
        {"_SNAP.a.d", {}},
    };
    for (const Case &c : kCases) {
        auto texts = client->exactly(c.snap, c.texts.size(), "_SNAP.a.c");
        EXPECT_EQ(texts, c.texts) << c.snap;
    }
    // Every request before the last barrier is answered: what reached the client is all that
    // was served.
    const size_t served = client->replies();
    client.reset();
    ASSERT_EQ(cache->stop(), 0);
    // b0 then b1 stored whole (appended, then one update), b2 one more; c1 appended.
    auto [updates, inits] = cachetest::counters(*cache);
    EXPECT_EQ(inits, static_cast<long>(served)) << cache->log();
    EXPECT_GE(updates, 2) << cache->log();
    cache.reset();
}

// A reply equals the cached message field for field, also for a message of every common kind.
TEST_F(CacheProtocol, RepliesAreTheMessagesFieldForField)
{
    run({"-add", "f.x", "replace"});
    auto fill = [](zinqMsg m) {
        zinqMsg_AddI32Ex(m, "i", -7, 0);
        zinqMsg_AddF64Ex(m, "d", 2.5, 0);
        zinqMsg_AddStringEx(m, "s", "text", 0);
        zinqMsg_AddOpaqueEx(m, "o", "\x01\x00\x02", 3, 0);
        zinqMsg nested = nullptr;
        zinqMsg_Create(&nested);
        zinqMsg_AddU16Ex(nested, "n", 9, 0);
        zinqMsg_AddMsgEx(m, "m", nested, 0);
        zinqMsg_Destroy(nested);
    };
    zinqMsg expected = nullptr;
    zinqMsg_Create(&expected);
    fill(expected);
    client->publish("f.x", fill);
    client->until("_SNAP.f.x", [](const std::vector<std::string> &t) { return !t.empty(); });
    cachetest::Inbox &in = client->request("_SNAP.f.x");
    ASSERT_TRUE(waitFor([&] { return in.count() == 1; }));
    // The same fields, types and values in the same order: the same image.
    EXPECT_EQ(cachetest::imageOf(in.messages()[0]), cachetest::imageOf(expected));
    zinqMsg_Destroy(expected);
}

// Listen-start: qzd gives the advisory a reply subject only for clients of protocol below 6, so
// a raw client of protocol 5 subscribing with "return" gets the cached value of a.b, and of
// a.* (the configured pattern itself, with its empty message) nothing.
TEST_F(CacheProtocol, ListenStartOfAnOldClientGetsTheValue)
{
    run({"-add", "a.*", "replace"});
    learnAbAc();
    rawclient::InitOptions o;
    o.service = service;
    o.versionMajor = 5;
    auto raw = rawclient::connectInitialised(qzd.process().port(), o);
    ASSERT_NE(raw, nullptr);
    // The reply subjects are plain subjects the raw client listens to itself.
    for (const char *own : {"ret.ab", "ret.star", "ret.ac"})
        ASSERT_TRUE(raw->sendMessage(rawclient::listenMessage("L", own)));
    ASSERT_TRUE(raw->sendMessage(rawclient::listenMessage("L", "a.b", "ret.ab")));
    ASSERT_TRUE(raw->sendMessage(rawclient::listenMessage("L", "a.*", "ret.star")));
    ASSERT_TRUE(raw->sendMessage(rawclient::listenMessage("L", "a.c", "ret.ac")));
    // Answers come in the order of the advisories: once a.c's is there, a.*'s would be too.
    std::vector<std::string> got;
    ASSERT_TRUE(raw->readUntil([&](const rawclient::Message &m) {
        const std::string s = m.subject();
        if (s.rfind("ret.", 0) == 0) got.push_back(s + "=" + m.dataString("v"));
        return s == "ret.ac";
    })) << cache->log();
    EXPECT_EQ(got, (std::vector<std::string>{"ret.ab=b1", "ret.ac=c1"}));

    // A current client's subscription brings no reply subject, so nothing comes for it.
    cachetest::Inbox watch(client->transport(), client->queue());
    zinqEvent listener = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&listener, client->queue(),
                                       [](zinqEvent, zinqMsg, void *) {}, client->transport(),
                                       "a.b", nullptr),
              ZINQ_OK);
    auto after = client->exactly("_SNAP.a.c", 1, "_SNAP.a.b");
    EXPECT_EQ(after.size(), 1u);
    zinqEvent_DestroyEx(listener, nullptr);
}

// Merging, memory-only: {x=1}, {y=2} leave {x=1, y=2}; {x=3} leaves {y=2, x=3}. A nested
// message is merged field by field with -merge deep and replaced whole with shallow. With the
// repository the last message replaces the stored one.
TEST_F(CacheProtocol, MergeModes)
{
    struct Case {
        std::vector<std::string> args;
        std::string afterTwo, afterThree, nested;
    };
    const Case kCases[] = {
        {{"-no-http", "-memory-only", "-merge", "deep"},
         "{x=1 y=2}",
         "{y=2 x=3}",
         "{s={a=1 b=2}}"},
        {{"-no-http", "-memory-only", "-merge", "shallow"},
         "{x=1 y=2}",
         "{y=2 x=3}",
         "{s={b=2}}"},
        {{"-no-http", "-merge", "deep"}, "{y=2}", "{x=3}", "{s={b=2}}"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        TearDown();
        cache.reset();
        store = dir.file("cache" + std::to_string(zinqtest::unusedPort()) + ".db");
        run({"-add", "m.x", "merge", "-add", "n.x", "merge"}, c.args);
        auto i32 = [&](const char *subject, const char *name, int v) {
            client->publish(subject, [&](zinqMsg m) { zinqMsg_AddI32Ex(m, name, v, 0); });
        };
        auto sub = [&](const char *name, int v) {
            client->publish("n.x", [&](zinqMsg m) {
                zinqMsg s = nullptr;
                zinqMsg_Create(&s);
                zinqMsg_AddI32Ex(s, name, v, 0);
                zinqMsg_AddMsgEx(m, "s", s, 0);
                zinqMsg_Destroy(s);
            });
        };
        auto is = [&](const char *snap, const std::string &want) {
            auto t = client->until(snap, [&](const std::vector<std::string> &texts) {
                return texts.size() == 1 && texts[0] == want;
            });
            EXPECT_EQ(t, std::vector<std::string>{want}) << snap;
        };
        i32("m.x", "x", 1);
        is("_SNAP.m.x", "{x=1}");
        i32("m.x", "y", 2);
        is("_SNAP.m.x", c.afterTwo);
        i32("m.x", "x", 3);
        is("_SNAP.m.x", c.afterThree);
        sub("a", 1);
        is("_SNAP.n.x", "{s={a=1}}");
        sub("b", 2);
        is("_SNAP.n.x", c.nested);
    }
}

// A configured literal subject under a configured pattern keeps its own messages; a wildcard
// snapshot reaches the literal's snapshot listener too, which answers with its own record.
TEST_F(CacheProtocol, ALiteralUnderAPatternKeepsItsOwn)
{
    run({"-add", "a.*", "replace", "-add", "a.b", "merge"});
    learnAbAc();
    auto own = client->exactly("_SNAP.a.b", 1, "_SNAP.a.c");
    EXPECT_EQ(own, std::vector<std::string>{"{v=\"b1\"}"});
    auto both = client->exactly("_SNAP.a.*", 2, "_SNAP.a.c");
    EXPECT_EQ(both, (std::vector<std::string>{"{v=\"b1\"}", "{v=\"c1\"}"}));
}

// A snapshot is answered only to an inbox: a request whose reply subject is a subject the
// cache keeps, or any other plain subject, gets nothing, so the kept value stays and that
// subject's subscribers see no update nobody sent. A listen-start advisory, which carries an old
// client's return subject, is still answered to a plain subject, but never to one the cache
// keeps. Each kind of refusal is logged once.
TEST_F(CacheProtocol, AnswersGoOnlyToInboxesAndNeverOntoKeptSubjects)
{
    run({"-add", "w.*", "replace"});
    client->publishText("w.q0", "v", "zero");
    client->publishText("w.q1", "v", "one");
    client->publishText("w.q2", "v", "two");
    ASSERT_EQ(client->until("_SNAP.w.*", [](const std::vector<std::string> &t) { return t.size() == 3; })
                  .size(),
              3u);
    // What reaches the plain subjects, on the client's one queue, in the order the daemon sent it.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> subjects;
    } seen;
    auto watch = [&](const char *subject) {
        zinqEvent e = 0;
        EXPECT_EQ(zinqEvent_CreateListener(&e, client->queue(),
                                           [](zinqEvent, zinqMsg m, void *c) {
                                               auto *s = static_cast<Seen *>(c);
                                               const char *subject = nullptr;
                                               zinqMsg_GetSendSubject(m, &subject);
                                               std::lock_guard<std::mutex> lock(s->mutex);
                                               s->subjects.push_back(subject != nullptr ? subject : "");
                                           },
                                           client->transport(), subject, &seen),
                  ZINQ_OK);
        return e;
    };
    const zinqEvent watchers[] = {watch("w.q0"), watch("elsewhere.x"), watch("ret.done")};
    for (int i = 0; i < 3; i++)
        for (const char *reply : {"w.q0", "elsewhere.x"})
            client->publish("_SNAP.w.q1", [&](zinqMsg m) { zinqMsg_SetReplySubject(m, reply); });
    // Taken after those, on the same request thread.
    EXPECT_EQ(client->exactly("_SNAP.w.q1", 1, "_SNAP.w.q0"), std::vector<std::string>{"{v=\"one\"}"});
    // An old client subscribing with return subjects: w.q0, kept by the cache, then ret.done. Every
    // answer to a plain subject leaves the cache on one road, so once ret.done's is in, any
    // earlier one would be too.
    rawclient::InitOptions o;
    o.service = service;
    o.versionMajor = 5;
    auto raw = rawclient::connectInitialised(qzd.process().port(), o);
    ASSERT_NE(raw, nullptr);
    ASSERT_TRUE(raw->sendMessage(rawclient::listenMessage("L", "w.q1", "w.q0")));
    ASSERT_TRUE(raw->sendMessage(rawclient::listenMessage("L", "w.q2", "ret.done")));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return !seen.subjects.empty() && seen.subjects.back() == "ret.done";
    })) << cache->log();
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(seen.subjects, std::vector<std::string>{"ret.done"});
    }
    EXPECT_EQ(client->exactly("_SNAP.w.q0", 1, "_SNAP.w.q1"), std::vector<std::string>{"{v=\"zero\"}"});
    EXPECT_EQ(cache->count("Snapshot request on _SNAP.w.q1 ignored: its reply subject w.q0 is no inbox"), 1u)
        << cache->log();
    EXPECT_EQ(cache->count("Snapshot request on"), 1u) << cache->log();
    EXPECT_EQ(cache->count("Listen-start on _QZ.INFO.SYSTEM.LISTEN.START.w.q1 not answered: its return "
                           "subject w.q0 is a subject of this cache"),
              1u)
        << cache->log();
    for (zinqEvent e : watchers) zinqEvent_DestroyEx(e, nullptr);
}

} // namespace

namespace {

// A stranger on the same daemon: requests whose replies nobody reads, requests without reply
// subject or with forged inboxes, new subjects by the hundred. The cache answers what it can, and an honest client
// is answered as before.
TEST_F(CacheProtocol, AStrangersFloodLeavesHonestRequestsAnswered)
{
    run({"-add", "a.*", "replace"});
    learnAbAc();
    Client stranger(service, qzd.daemon());
    ASSERT_TRUE(stranger.ok());
    auto send = [&](const std::string &subject, const std::string &reply) {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_AddStringEx(m, "v", "x", 0);
        zinqMsg_SetSendSubject(m, subject.c_str());
        if (!reply.empty()) zinqMsg_SetReplySubject(m, reply.c_str());
        EXPECT_EQ(zinqTransport_Send(stranger.transport(), m), ZINQ_OK) << subject;
        zinqMsg_Destroy(m);
    };
    for (int i = 0; i < 100; i++) {
        send("_SNAP.a.*", "nobody.reads." + std::to_string(i));
        send("_SNAP.a.b", "");
        send("_SNAP.a.b", "_INBOX.forged." + std::to_string(i));
        send("a.s" + std::to_string(i), "");
    }
    // The honest client's requests queue behind the stranger's and are answered.
    EXPECT_EQ(client->exactly("_SNAP.a.b", 1, "_SNAP.a.c"),
              std::vector<std::string>{"{v=\"b1\"}"});
    auto all = client->until("_SNAP.a.*", [](const std::vector<std::string> &t) {
        return t.size() == 102;
    });
    EXPECT_EQ(all.size(), 102u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
