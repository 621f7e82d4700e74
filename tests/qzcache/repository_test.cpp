// The repository file as qzcache leaves it, read back with the record file and decoded from its
// layouts (type 1: 267-byte header and message; type 2: 788 bytes), restarts, synchronous and
// timed writes, a failing flush, and records the program cannot read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qzcache/cachekit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cachetest::Cache;
using cachetest::Client;
using cachetest::configure;
using cachetest::Item;
using cachetest::itemOf;
using cachetest::Qzd;
using cachetest::readItems;
using cachetest::readRecords;
using zinqtest::TempDir;
using zinqtest::waitFor;

// Gives each test its own daemon, scratch directory and store path. A test writes the store with
// configure and params, runs the program on it with start, talks to it through client, and reads
// the file back once the program has stopped. The declaration order matters: store needs dir to be
// built already, and client_, declared last, is destroyed before the daemon it is connected to.
class CacheRepository : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qzd.start()); }
    // Puts the service and daemon in front of the caller's options. They are the same two values
    // client() connects with, so the configured cache and the test's client meet on one daemon.
    std::vector<std::string> params(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> p = {"-service", service, "-daemon", qzd.daemon()};
        p.insert(p.end(), more.begin(), more.end());
        return p;
    }
    // Runs the program on whatever path store holds at the time of the call, so a test that
    // changes store must do so first. A failed start is recorded with EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value; the caller still gets the
    // object. Tests that depend on the later "qzcache running" line wait for it themselves.
    std::unique_ptr<Cache> start(std::vector<std::string> args = {},
                                 std::vector<std::string> env = {})
    {
        args.insert(args.begin(), "-no-http");
        auto c = std::make_unique<Cache>(store, args, env);
        c->start();
        EXPECT_TRUE(c->awaitStarted()) << c->log();
        return c;
    }
    // Connects on first use and then hands out the same client until dropClient. The next call
    // after a drop builds a new one, which is how a test gets a separate client for the run after
    // a restart.
    Client &client()
    {
        if (client_ == nullptr) client_ = std::make_unique<Client>(service, qzd.daemon());
        return *client_;
    }
    void dropClient() { client_.reset(); }
    Qzd qzd;
    TempDir dir;
    std::string service = std::to_string(zinqtest::unusedPort());
    std::string store = dir.file("cache.db");
    std::unique_ptr<Client> client_;
};

// The caller must have checked that eight bytes follow the offset. The last use, at 780, ends
// exactly at the record's 788 bytes.
double f64At(const std::vector<zinq_u8> &b, size_t at)
{
    return _zinq_get_f64(&b[at]);
}
// The text fields are 128 bytes wide, so the search for the end stops there and a full field
// without a zero byte does not run into its neighbour. The one at 644, for example, ends at 772,
// where the first double begins.
std::string textAt(const std::vector<zinq_u8> &b, size_t at)
{
    return std::string(reinterpret_cast<const char *>(&b[at]),
                       strnlen(reinterpret_cast<const char *>(&b[at]), 128));
}

// A fresh file: the parameters record with its defaults; the first configured subject as an
// item of 267 bytes and the empty message; its first real message updates that same record;
// the certificate holder's records beside them.
TEST_F(CacheRepository, RecordsAsLaidOut)
{
    ASSERT_EQ(configure(store, params({"-add", "a.b", "merge"})), 0);
    auto records = readRecords(store);
    // Points into records, which must therefore outlive it. The loop does not stop at the first
    // match, so with several records of type 2 the last would be taken.
    const cachetest::Record *p = nullptr;
    for (const auto &r : records)
        if (r.type == 2) p = &r;
    ASSERT_NE(p, nullptr);
    // Has to be fatal, since the checks below read at fixed offsets up to the last byte of the
    // record.
    ASSERT_EQ(p->bytes.size(), 788u);
    EXPECT_EQ(textAt(p->bytes, 0), service);
    EXPECT_EQ(textAt(p->bytes, 128), "");
    EXPECT_EQ(textAt(p->bytes, 256), qzd.daemon());
    EXPECT_EQ(_zinq_get_u16(&p->bytes[384]), 0);  // fault tolerance off
    EXPECT_EQ(_zinq_get_u16(&p->bytes[386]), 10); // weight
    EXPECT_EQ(textAt(p->bytes, 388), "QZCACHE");
    EXPECT_EQ(textAt(p->bytes, 516), "");
    EXPECT_EQ(textAt(p->bytes, 644), "");
    EXPECT_EQ(f64At(p->bytes, 772), 3.0);
    EXPECT_EQ(f64At(p->bytes, 780), 10.0);

    // Read before the program first runs, to have the record's id and size as configuration alone
    // leaves them: 267 bytes of header and 8 of empty message, 275 in all.
    auto before = readItems(store);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].subject, "a.b");
    EXPECT_EQ(before[0].size, 267u + 8u);
    EXPECT_EQ(before[0].length, 8u);
    EXPECT_EQ(before[0].configured, 1u);
    EXPECT_EQ(before[0].mode, 1u);

    auto cache = start();
    client().publishText("a.b", "v", "first");
    // Waits until the value can be asked for. Without this the stop below could overtake the
    // message, and the record would still hold the empty one.
    client().until("_SNAP.a.b", [](const std::vector<std::string> &t) { return t.size() == 1; });
    dropClient();
    ASSERT_EQ(cache->stop(), 0);

    auto after = readItems(store);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].id, before[0].id) << "the first real message updates the record";
    EXPECT_EQ(after[0].size, 267u + after[0].length);
    EXPECT_EQ(cachetest::textOf(after[0].message), "{v=\"first\"}");
    // The certificate holder's general record and its self-signed certificate, beside.
    std::vector<zinq_u32> holder;
    // The filter lets 4002 through although only 4000 and 4001 are expected, so a record of that
    // type would fail the comparison. Sorting makes the check independent of the order in the
    // file.
    for (const auto &r : readRecords(store))
        if (r.type >= 4000 && r.type <= 4002) holder.push_back(r.type);
    std::sort(holder.begin(), holder.end());
    EXPECT_EQ(holder, (std::vector<zinq_u32>{4000, 4001}));
}

// A parameters record of another size than 788 bytes is not read: the other one holds.
TEST_F(CacheRepository, AParametersRecordOfAnotherSizeIsIgnored)
{
    ASSERT_EQ(configure(store, params({"-add", "a.b", "merge"})), 0);
    {
        _zinqDr dr = nullptr;
        ASSERT_EQ(_zinqDr_Open(&dr, store.c_str(), 0), ZINQ_OK);
        // One byte over the valid size and appended after the good record, with values that would
        // show in the log if they were used: another service name and fault tolerance switched on.
        // The offsets are those checked in RecordsAsLaidOut.
        std::vector<zinq_u8> bigger(789, 0);
        _zinq_set_u16(&bigger[384], 1); // fault tolerance on, were it read
        memcpy(&bigger[0], "other", 6);
        zinq_u64 id = 0;
        ASSERT_EQ(_zinqDr_Append(dr, &id, bigger.data(), 789, 2), ZINQ_OK);
        // Closed before the program starts, so that the test no longer holds the file when the
        // cache opens it.
        _zinqDr_Close(dr);
    }
    auto cache = start();
    ASSERT_TRUE(cache->await("qzcache running")) << cache->log();
    EXPECT_TRUE(cache->has("Service parameters: (service " + service + ",")) << cache->log();
    EXPECT_TRUE(cache->has("Fault tolerance not enabled.")) << cache->log();
    EXPECT_EQ(cache->stop(), 0);
}

// A 100 KiB message grows the item buffer (32 KiB at start) and reads back whole.
TEST_F(CacheRepository, ALargeMessageIsStoredAndReadBack)
{
    ASSERT_EQ(configure(store, params({"-add", "big.>", "replace"})), 0);
    auto cache = start();
    std::vector<char> payload(100 * 1024);
    // Multiplying by 7 runs through all 256 byte values before repeating, so a cut or a shift by
    // anything but a multiple of 256 changes the image.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7);
    auto fill = [&](zinqMsg m) {
        zinqMsg_AddOpaqueEx(m, "blob", payload.data(), static_cast<zinq_u32>(payload.size()), 0);
    };
    // Built by the same function as the published message, so the images can be compared byte for
    // byte, first with the reply and then with the stored record. It is owned here and destroyed
    // after the second comparison.
    zinqMsg expected = nullptr;
    zinqMsg_Create(&expected);
    fill(expected);
    client().publish("big.one", fill);
    client().until("_SNAP.big.one", [](const std::vector<std::string> &t) { return t.size() == 1; });
    // Asked for again because the comparison needs the message itself, while until works on texts.
    // The inbox is not used after dropClient.
    cachetest::Inbox &in = client().request("_SNAP.big.one");
    ASSERT_TRUE(waitFor([&] { return in.count() == 1; }));
    EXPECT_EQ(cachetest::imageOf(in.messages()[0]), cachetest::imageOf(expected));
    dropClient();
    ASSERT_EQ(cache->stop(), 0);
    const auto items = readItems(store);
    const Item *big = itemOf(items, "big.one");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->message, cachetest::imageOf(expected));
    zinqMsg_Destroy(expected);
}

// A restart brings back what was learned, answered before anything new is published; a
// memory-only cache brings back its configured subjects only, empty.
TEST_F(CacheRepository, RestartKeepsWhatTheRepositoryHolds)
{
    struct Case {
        bool memoryOnly;
        std::vector<std::string> afterRestart;
    };
    const Case kCases[] = {{false, {"{v=\"b1\"}", "{v=\"c1\"}"}}, {true, {}}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.memoryOnly ? "memory-only" : "repository");
        // Each case has its own file, so the memory-only run cannot find records left by the
        // other.
        store = dir.file(c.memoryOnly ? "memory.db" : "disk.db");
        // z.z lies outside a.*, so it can serve as a barrier later without adding a reply to the
        // pattern's snapshot.
        std::vector<std::string> conf = params({"-add", "a.*", "replace", "-add", "z.z", "merge"});
        if (c.memoryOnly) conf.push_back("-memory-only");
        ASSERT_EQ(configure(store, conf), 0);
        std::vector<std::string> args;
        if (c.memoryOnly) args.push_back("-memory-only");
        {
            auto cache = start(args);
            client().publishText("a.b", "v", "b1");
            client().publishText("a.c", "v", "c1");
            client().publishText("z.z", "v", "z1");
            // Both waits are needed before the stop: they show that the three messages were taken
            // in, not merely published.
            client().until("_SNAP.a.*", [](const std::vector<std::string> &t) {
                return t.size() == 2;
            });
            client().until("_SNAP.z.z", [](const std::vector<std::string> &t) {
                return t.size() == 1;
            });
            dropClient();
            ASSERT_EQ(cache->stop(), 0);
        }
        // On disk the four are the configured a.* and z.z plus the learned a.b and a.c; z1 goes
        // into the record z.z already has. Memory-only leaves the two configured ones as bare
        // headers of 267 bytes, without even the 8 bytes of an empty message.
        auto items = readItems(store);
        if (c.memoryOnly) {
            // Learned subjects are never written; configured ones without their messages.
            ASSERT_EQ(items.size(), 2u);
            for (const Item &i : items) EXPECT_EQ(i.size, 267u) << i.subject;
        } else {
            EXPECT_EQ(items.size(), 4u);
        }
        auto cache = start(args);
        ASSERT_TRUE(cache->await("qzcache running")) << cache->log();
        // Sent before anything is published in this run, so its replies can only come from what
        // the repository held.
        cachetest::Inbox &first = client().request("_SNAP.a.*");
        // Requests are answered in order: once a later one is answered, so is the first.
        client().publishText("z.z", "v", "z2");
        // A memory-only cache has nothing for z.z after the restart, so a value is published to
        // give the barrier an answer. Waiting for z2 rather than for any reply also rules out the
        // restored z1.
        client().until("_SNAP.z.z", [](const std::vector<std::string> &t) {
            return t.size() == 1 && t[0] == "{v=\"z2\"}";
        });
        EXPECT_EQ(first.texts(), c.afterRestart);
        // Taken before the client is dropped. This client was made after the restart, so its count
        // is comparable with the counters in the second run's log.
        const size_t served = client().replies();
        dropClient();
        ASSERT_EQ(cache->stop(), 0);
        EXPECT_EQ(cachetest::counters(*cache).second, static_cast<long>(served)) << cache->log();
    }
}

// The repository's open flags: -sync 0 opens it for synchronous writes (O_DSYNC), -sync n not.
TEST_F(CacheRepository, SyncZeroWritesSynchronously)
{
    ASSERT_EQ(configure(store, params({"-add", "a.b", "merge"})), 0);
    for (const char *sync : {"0", "2"}) {
        auto cache = start({"-sync", sync});
        // The descriptor of the store among the process's files, and its flags.
        int flags = -1;
        const std::string fds = "/proc/" + std::to_string(cache->pid()) + "/fd";
        DIR *d = opendir(fds.c_str());
        ASSERT_NE(d, nullptr);
        while (struct dirent *e = readdir(d)) {
            // readlink adds no terminating zero, hence the length passed to the string below. A
            // path longer than the buffer would be cut, match nothing and end in the check on
            // flags.
            char target[512] = "";
            const std::string link = fds + "/" + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            // Also skips "." and "..", which are no links and make readlink fail, as well as
            // sockets, pipes and other files.
            if (n <= 0 || std::string(target, static_cast<size_t>(n)) != store) continue;
            const std::string info = zinqtest::readFile("/proc/" + std::to_string(cache->pid()) +
                                                        "/fdinfo/" + e->d_name);
            const size_t at = info.find("flags:");
            // The kernel prints the flags in octal, hence base 8. The 6 steps over "flags:", and
            // strtol skips the blanks that follow.
            if (at != std::string::npos) flags = static_cast<int>(strtol(info.c_str() + at + 6, nullptr, 8));
        }
        closedir(d);
        // Must come before the next check: -1 has every bit set and would pass for a descriptor
        // opened with O_DSYNC.
        ASSERT_NE(flags, -1) << "the store is open";
        EXPECT_EQ((flags & O_DSYNC) != 0, std::string(sync) == "0") << "-sync " << sync;
        EXPECT_EQ(cache->stop(), 0);
    }
}

// A flush that fails ends the program with 1: on the sync timer, and on the daemon-gone
// advisory (with a timer far away).
TEST_F(CacheRepository, AFailedFlushEndsTheProgram)
{
    ASSERT_EQ(configure(store, params({"-add", "a.b", "merge"})), 0);
    struct Case {
        const char *sync;
        bool stopDaemon;
    };
    // The case that stops the daemon has to be last, because nothing starts it again.
    for (const Case &c : {Case{"1", false}, Case{"100000", true}}) {
        SCOPED_TRACE(c.sync);
        const std::string marker = dir.file("fail-now");
        // The marker's path is passed to the preloaded library, and the file does not exist yet.
        // The ASAN option is there because an AddressSanitizer build otherwise refuses to start
        // when another library is loaded ahead of its runtime.
        auto cache = start({"-sync", c.sync},
                           {std::string("LD_PRELOAD=") + ZINQ_FAILFSYNC,
                            "ZINQ_FAILFSYNC_WHEN=" + marker,
                            "ASAN_OPTIONS=verify_asan_link_order=0"});
        ASSERT_TRUE(cache->await("qzcache running")) << cache->log();
        // Created only once the program is running, so that the failure falls on a later flush and
        // not on the start.
        FILE *f = fopen(marker.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        client().publishText("a.b", "v", "pending");
        // With the long timer the value must be cached and still unflushed before the daemon goes,
        // so that the advisory is what triggers the flush. With the one-second timer there is no
        // such wait, as the program may end at any moment after the publish.
        if (c.stopDaemon) {
            client().until("_SNAP.a.b", [](const std::vector<std::string> &t) {
                return t.size() == 1 && t[0] == "{v=\"pending\"}";
            });
            EXPECT_FALSE(cache->has("Failed to sync")) << "the timer is far away";
            ASSERT_EQ(qzd.stop(), 0);
        }
        EXPECT_EQ(cache->wait(), 1) << cache->log();
        dropClient();
        EXPECT_TRUE(cache->has("Failed to sync disk repository " + store + " (")) << cache->log();
        EXPECT_TRUE(cache->has(". Exiting")) << cache->log();
        // The next case uses the same path and must start with flushes that work.
        remove(marker.c_str());
    }
}

// Records the program cannot read end the start with 6 and the reader's text; nothing is read
// past a record's end.
TEST_F(CacheRepository, UnreadableRecordsEndTheStartWith6)
{
    // Lays out an item by hand: the message length at 0 and the subject at 12, in a field of 255
    // bytes that ends at 267. The rest stays zero, which terminates a shorter subject; one of 255
    // characters fills the field and leaves no end. Size must cover the header whenever a subject
    // is given. A length of 50 in a record of 287 bytes claims 30 more than the 20 that are there.
    auto item = [](zinq_u32 length, const std::string &subject, size_t size) {
        std::vector<zinq_u8> b(size, 0);
        _zinq_set_u32(&b[0], length);
        _zinq_set_u32(&b[4], 1);
        memcpy(&b[12], subject.data(), std::min<size_t>(subject.size(), 255));
        return b;
    };
    // Has the valid size, so it gets past the check on that and fails on its texts, none of which
    // has a zero byte.
    std::vector<zinq_u8> unterminatedParams(788, 'x');
    struct Case {
        const char *what;
        zinq_u32 type;
        std::vector<zinq_u8> bytes;
        const char *line;
    };
    const Case kCases[] = {
        {"an item under 267 bytes", 1, std::vector<zinq_u8>(100, 0),
         "Failed to read subjects from disk repository ("},
        {"a message length beyond the record", 1, item(50, "a.b", 267 + 20),
         "Failed to read subjects from disk repository ("},
        {"a subject without its end", 1, item(0, std::string(255, 'a'), 267),
         "Failed to read subjects from disk repository ("},
        {"an item whose subject is none", 1, item(0, "a..b", 267),
         "Unable to create internal subject (a..b) from disk storage"},
        {"parameters with a text without its end", 2, unterminatedParams,
         "Failed to read parameter information from disk repository ("},
        {"an administrator that is no message", 3, std::vector<zinq_u8>(40, 7),
         "Failed to get user information from disk repository ("},
        // "user" and "userpass" both there, the password a string field that holds no string.
        {"an administrator whose password is no string", 3,
         std::vector<zinq_u8>{
          0x00, 0x00, 0x00, 0x2f, 0x99, 0x55, 0xee, 0xaa, 0x05, 0x75, 0x73, 0x65, 0x72,
          0x00, 0x08, 0x06, 0x21, 0x64, 0x6d, 0x69, 0x6e, 0x00, 0x09, 0x75, 0x73, 0x65,
          0x72, 0x70, 0x61, 0x73, 0x73, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0a, 0x61, 0x73, 0x68, 0x00},
         "Failed to get user information from disk repository ("},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        store = dir.file(std::string("bad") + std::to_string(zinqtest::unusedPort()) + ".db");
        // The store is valid until the one bad record is appended, so the failed start can be put
        // down to that record.
        ASSERT_EQ(configure(store, params({"-add", "ok.subject", "merge"})), 0);
        _zinqDr dr = nullptr;
        ASSERT_EQ(_zinqDr_Open(&dr, store.c_str(), 0), ZINQ_OK);
        zinq_u64 id = 0;
        ASSERT_EQ(_zinqDr_Append(dr, &id, c.bytes.data(), static_cast<zinq_u32>(c.bytes.size()),
                                 c.type),
                  ZINQ_OK);
        _zinqDr_Close(dr);
        // Built directly and not through start(), which expects the program to come up. Here it
        // must end by itself, and wait returns its exit status.
        Cache cache(store, {"-no-http"});
        cache.start();
        EXPECT_EQ(cache.wait(), 6) << cache.log();
        EXPECT_TRUE(cache.has(c.line)) << cache.log();
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
