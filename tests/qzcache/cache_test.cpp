// The cache's operations inside the test process: the record layouts and their readers, the
// merge, adding and removing configured subjects (also while running, on the intra-process
// transport), updates that arrive for a subject already removed, and reads of records that do
// not add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/subject/subject.h"
#include "qzcache/qzcache.h"
#include "support/child.h"
#include "support/corpus.h"
#include "support/daemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::TempDir;
using zinqtest::waitFor;

// ---- the layouts ----

TEST(CacheRecords, ParametersRoundTripAndRefuseWhatDoesNotFit)
{
    qzcacheParams p = default_params;
    strcpy(p.service, "7600");
    strcpy(p.ftGroup, "G");
    p.ftEnabled = 1;
    p.hbInterval = 0.25;
    zinq_u8 bytes[QZCACHE_PARAMS_SIZE];
    _qzcacheParams_Encode(&p, bytes);
    qzcacheParams back = {};
    ASSERT_EQ(_qzcacheParams_Decode(bytes, sizeof bytes, &back), ZINQ_OK);
    EXPECT_STREQ(back.service, "7600");
    EXPECT_STREQ(back.ftGroup, "G");
    EXPECT_EQ(back.ftEnabled, 1);
    EXPECT_EQ(back.ftWeight, 10);
    EXPECT_EQ(back.hbInterval, 0.25);
    EXPECT_EQ(back.actInterval, 10.0);

    struct Case {
        const char *what;
        zinq_u32 size;
        size_t unterminated; // offset of a text field filled to its end, or 0
    };
    const Case kCases[] = {
        {"one byte short", 787, 0},       {"one byte more", 789, 0},
        {"service without end", 788, 1},  {"group without end", 788, 388},
        {"ft network without end", 788, 644},
    };
    for (const Case &c : kCases) {
        std::vector<zinq_u8> b(bytes, bytes + sizeof bytes);
        b.resize(c.size, 0);
        if (c.unterminated != 0) memset(&b[c.unterminated == 1 ? 0 : c.unterminated], 'x', 128);
        qzcacheParams out = default_params;
        strcpy(out.service, "kept");
        EXPECT_EQ(_qzcacheParams_Decode(b.data(), c.size, &out), ZINQ_INVALID_FILE) << c.what;
        EXPECT_STREQ(out.service, "kept") << c.what;
    }
}

TEST(CacheRecords, ItemHeadersAreCheckedAgainstTheirBytes)
{
    qzcacheItemHeader h = {};
    h.length = 20;
    h.configured = 1;
    h.mode = 1;
    strcpy(h.subject, "a.b.c");
    std::vector<zinq_u8> b(QZCACHE_ITEM_HEADER + 20, 0xEE);
    _qzcacheItem_EncodeHeader(&h, b.data());
    EXPECT_EQ(_zinq_get_u32(&b[0]), 20u);
    EXPECT_EQ(_zinq_get_u32(&b[4]), 1u);
    EXPECT_EQ(_zinq_get_u32(&b[8]), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[12])), "a.b.c");

    struct Case {
        const char *what;
        zinq_u32 size;        // bytes handed to the reader
        zinq_u32 length;      // the length word
        bool terminated;
        zinq_status expected;
    };
    const Case kCases[] = {
        {"whole", 287, 20, true, ZINQ_OK},
        {"longer than its message", 300, 20, true, ZINQ_OK},
        {"under 267 bytes", 266, 0, true, ZINQ_INVALID_FILE},
        {"length beyond the bytes", 286, 20, true, ZINQ_INVALID_FILE},
        {"length near 2^32", 287, 0xFFFFFFF0u, true, ZINQ_INVALID_FILE},
        {"subject without its end", 287, 20, false, ZINQ_INVALID_FILE},
    };
    for (const Case &c : kCases) {
        // Exactly c.size bytes on the heap: a read past them is seen by the sanitizer.
        std::vector<zinq_u8> bytes(b.begin(), b.begin() + std::min<size_t>(b.size(), c.size));
        bytes.resize(c.size, 0);
        _zinq_set_u32(&bytes[0], c.length);
        if (!c.terminated) memset(&bytes[12], 'a', 255);
        qzcacheItemHeader out = {};
        EXPECT_EQ(_qzcacheItem_DecodeHeader(bytes.data(), c.size, &out), c.expected) << c.what;
    }
}

TEST(CacheRecords, StoredMessagesAreReadWithinTheirBytes)
{
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_AddStringEx(m, "v", "value", 0);
    const void *image = nullptr;
    zinq_u32 size = 0;
    zinqMsg_GetAsBytes(m, &image);
    zinqMsg_GetByteSize(m, &size);
    const std::vector<zinq_u8> good(static_cast<const zinq_u8 *>(image),
                                    static_cast<const zinq_u8 *>(image) + size);
    zinqMsg_Destroy(m);

    struct Case {
        const char *what;
        std::vector<zinq_u8> bytes;
        zinq_status expected;
        zinq_u32 fields; // of the message read
    };
    std::vector<zinq_u8> tooLong = good;
    _zinq_set_u32(&tooLong[0], size + 1);
    std::vector<zinq_u8> noMagic = good;
    noMagic[5] = 0;
    std::vector<zinq_u8> zeroSize = good;
    _zinq_set_u32(&zeroSize[0], 0);
    const Case kCases[] = {
        {"an image", good, ZINQ_OK, 1},
        {"size word beyond the bytes", tooLong, ZINQ_INVALID_MSG, 0},
        {"no magic: an empty message", noMagic, ZINQ_OK, 0},
        {"size word 0: an empty message", zeroSize, ZINQ_OK, 0},
        {"nothing: an empty message", {}, ZINQ_OK, 0},
    };
    for (const Case &c : kCases) {
        zinqMsg out = nullptr;
        const zinq_u8 *data = c.bytes.empty() ? reinterpret_cast<const zinq_u8 *>("") : c.bytes.data();
        EXPECT_EQ(_qzcacheItem_Message(data, static_cast<zinq_u32>(c.bytes.size()), &out),
                  c.expected)
            << c.what;
        if (out == nullptr) continue;
        zinq_u32 n = 99;
        EXPECT_EQ(zinqMsg_GetNumFields(out, &n), ZINQ_OK) << c.what;
        EXPECT_EQ(n, c.fields) << c.what;
        zinqMsg_Destroy(out);
    }
}

// ---- the merge ----

zinqMsg message(const std::vector<std::pair<const char *, int>> &fields,
                const char *nestedName = nullptr,
                const std::vector<std::pair<const char *, int>> &nested = {})
{
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    for (const auto &[name, value] : fields) zinqMsg_AddI32Ex(m, name, value, 0);
    if (nestedName != nullptr) {
        zinqMsg n = message(nested);
        zinqMsg_AddMsgEx(m, nestedName, n, 0);
        zinqMsg_Destroy(n);
    }
    return m;
}

std::string text(zinqMsg m)
{
    const char *t = nullptr;
    zinqMsg_ConvertToString(m, &t);
    return t != nullptr ? t : "";
}

TEST(CacheMerge, FieldsAreReplacedAddedAndNestedMessagesMergedWhenDeep)
{
    struct Case {
        const char *what;
        zinqMsg kept, incoming;
        bool deep;
        const char *expected;
    };
    const Case kCases[] = {
        {"new field added", message({{"x", 1}}), message({{"y", 2}}), false, "{x=1 y=2}"},
        {"same field moves to the end", message({{"x", 1}, {"y", 2}}), message({{"x", 3}}), false,
         "{y=2 x=3}"},
        {"nested, deep", message({}, "s", {{"a", 1}}), message({}, "s", {{"b", 2}}), true,
         "{s={a=1 b=2}}"},
        {"nested, shallow", message({}, "s", {{"a", 1}}), message({}, "s", {{"b", 2}}), false,
         "{s={b=2}}"},
        {"nested over a scalar", message({{"s", 1}}), message({}, "s", {{"b", 2}}), true,
         "{s={b=2}}"},
        {"scalar over nested", message({}, "s", {{"a", 1}}), message({{"s", 5}}), true, "{s=5}"},
        {"nested new", message({{"x", 1}}), message({}, "s", {{"b", 2}}), true, "{x=1 s={b=2}}"},
    };
    for (const Case &c : kCases) {
        EXPECT_EQ(mergeMessage(c.kept, c.incoming, c.deep ? ZINQ_TRUE : ZINQ_FALSE, "m.x"),
                  ZINQ_OK)
            << c.what;
        EXPECT_EQ(text(c.kept), c.expected) << c.what;
        zinqMsg_Destroy(c.kept);
        zinqMsg_Destroy(c.incoming);
    }
}

// ---- the operations, with the cache on the intra-process transport ----

class CacheOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
        _qzcache_SetDefaults("qzcache");
        gQzcache.storePath = storePath.c_str();
        ASSERT_EQ(_zinqMutex_Create(&gQzcache.lock), ZINQ_OK);
        ASSERT_EQ(_qzcache_CreateTable(), ZINQ_OK);
        ASSERT_EQ(_qzcache_OpenRepository(), ZINQ_OK);
        ASSERT_EQ(_qzcache_ScanRepository(), 0);
        for (auto [q, d] : {std::pair{&gQzcache.updateQueue, &gQzcache.updateDispatcher},
                            std::pair{&gQzcache.requestQueue, &gQzcache.requestDispatcher}}) {
            ASSERT_EQ(zinqQueue_Create(q), ZINQ_OK);
            ASSERT_EQ(zinqDispatcher_CreateEx(d, *q, -1.0), ZINQ_OK);
        }
        gQzcache.transport = ZINQ_ID_PROCESS_TRANSPORT;
    }
    void TearDown() override
    {
        stopAll();
        zinq_Close();
    }
    void run()
    {
        zinq::MutexLock lock(gQzcache.lock);
        gQzcache.running = ZINQ_TRUE;
        _qzcache_StartListening();
    }
    // Leaves the running state and closes everything; the repository can be read then.
    void stopAll()
    {
        if (gQzcache.lock == nullptr) return;
        {
            zinq::MutexLock lock(gQzcache.lock);
            _qzcache_StopListening();
            gQzcache.running = ZINQ_FALSE;
        }
        for (zinqDispatcher *d : {&gQzcache.updateDispatcher, &gQzcache.requestDispatcher})
            if (*d != 0) zinqDispatcher_Destroy(*d);
        for (zinqQueue *q : {&gQzcache.updateQueue, &gQzcache.requestQueue})
            if (*q != 0) zinqQueue_DestroyEx(*q, nullptr, nullptr);
        _qzcache_CloseRepository();
        _qzcache_DestroyTable();
        free(gQzcache.item);
        _zinqMutex_Destroy(gQzcache.lock);
        gQzcache = qzcacheRec{};
    }
    zinq_status add(const char *subject, bool merge = false)
    {
        error[0] = '\0';
        return _qzcache_AddSubject(subject, merge ? ZINQ_TRUE : ZINQ_FALSE, error, sizeof error);
    }
    void publish(const char *subject, int value)
    {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_AddI32Ex(m, "v", value, 0);
        zinqMsg_SetSendSubject(m, subject);
        EXPECT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    qzcacheSubject *find(const char *subject)
    {
        zinq::MutexLock lock(gQzcache.lock);
        return locateSubject(subject);
    }
    TempDir dir;
    std::string storePath = dir.file("cache.db");
    char error[256] = "";
};

TEST_F(CacheOperations, AddingChecksTheSubject)
{
    // A subject that is one alone, but no longer one behind the listen-start prefix.
    const std::string tooLong = std::string(110, 'x') + "." + std::string(110, 'y') + "." +
                                std::string(10, 'z');
    zinq_u8 wire[256];
    ASSERT_GT(_zinqSubject_InitFromString(wire, sizeof wire, tooLong.c_str()), 0);
    ASSERT_LT(_zinqSubject_InitFromString(
                  wire, sizeof wire, ("_QZ.INFO.SYSTEM.LISTEN.START." + tooLong).c_str()),
              0);
    struct Case {
        std::string subject;
        zinq_status status;
        std::string error;
    };
    const Case kCases[] = {
        {"a.b", ZINQ_OK, ""},
        {"a.b", ZINQ_ALREADY_EXISTS, "Subject already in list"},
        {"_INBOX.x", ZINQ_INVALID_SUBJECT, "Invalid subject _INBOX.x"},
        {"_INBOX", ZINQ_INVALID_SUBJECT, "Invalid subject _INBOX"},
        {"a..b", ZINQ_INVALID_SUBJECT, "Invalid subject a..b"},
        {tooLong, ZINQ_INVALID_SUBJECT, "Invalid subject " + tooLong},
        {"_INBOXES.x", ZINQ_OK, ""},
    };
    testing::internal::CaptureStderr();
    for (const Case &c : kCases) {
        EXPECT_EQ(add(c.subject.c_str(), true), c.status) << c.subject;
        EXPECT_EQ(error, c.error) << c.subject;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Merge subject added - 'a.b'"), std::string::npos) << log;
    EXPECT_EQ(find(tooLong.c_str()), nullptr);
}

// A pattern removed while running goes once its three listeners are gone, with its learned
// records, except those another pattern matches.
TEST_F(CacheOperations, APatternRemovedWhileRunningGoesWithItsListeners)
{
    ASSERT_EQ(add("a.*"), ZINQ_OK);
    ASSERT_EQ(add("*.b"), ZINQ_OK);
    run();
    publish("a.c", 1);
    publish("x.b", 2);
    publish("a.b", 3);
    ASSERT_TRUE(waitFor([&] { return find("a.c") && find("x.b") && find("a.b"); }));

    testing::internal::CaptureStderr();
    {
        // A listener's completion runs inside its destroy unless one of its callbacks runs:
        // the record is either gone at once or waits, marked, with its listeners stopped.
        zinq::MutexLock lock(gQzcache.lock);
        ASSERT_EQ(_qzcache_RemoveSubject("a.*", error, sizeof error), ZINQ_OK);
        if (qzcacheSubject *r = locateSubject("a.*"); r != nullptr) {
            EXPECT_TRUE(r->removing);
            EXPECT_FALSE(r->update.active || r->listenStart.active || r->snapshot.active);
        }
    }
    ASSERT_TRUE(waitFor([&] { return find("a.*") == nullptr; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Replace subject removed - 'a.*'"), std::string::npos) << log;
    EXPECT_EQ(find("a.c"), nullptr) << "only the removed pattern matched it";
    qzcacheSubject *ab = find("a.b");
    ASSERT_NE(ab, nullptr) << "*.b still matches it";
    EXPECT_EQ(ab->owner, find("*.b"));
    EXPECT_NE(find("x.b"), nullptr);

    // The repository lost the same records.
    stopAll();
    _zinqDr dr = nullptr;
    ASSERT_EQ(_zinqDr_Open(&dr, storePath.c_str(), 0), ZINQ_OK);
    std::vector<std::string> subjects;
    _zinqDr_Scan(dr, [](_zinqDr d, zinq_u64 id, zinq_u32 size, zinq_u32 type, void *c) -> void * {
        if (type != 1) return nullptr;
        std::vector<zinq_u8> b(size);
        _zinqDr_Get(d, id, b.data(), size);
        static_cast<std::vector<std::string> *>(c)->push_back(reinterpret_cast<char *>(&b[12]));
        return nullptr;
    }, &subjects);
    _zinqDr_Close(dr);
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"*.b", "a.b", "x.b"}));
}

// An update that reaches a listener after its configured record was removed is dropped: it
// leaves no record without an owner, in memory or in the file.
TEST_F(CacheOperations, AnUpdateAfterItsSubjectWasRemovedIsDropped)
{
    ASSERT_EQ(add("a.*"), ZINQ_OK);
    run();
    {
        zinq::MutexLock lock(gQzcache.lock);
        ASSERT_EQ(_qzcache_RemoveSubject("a.*", error, sizeof error), ZINQ_OK);
    }
    ASSERT_TRUE(waitFor([&] { return find("a.*") == nullptr; }));
    zinqMsg late = nullptr;
    zinqMsg_Create(&late);
    zinqMsg_AddI32Ex(late, "v", 1, 0);
    zinqMsg_SetSendSubject(late, "a.late");
    _qzcache_Update("a.*", late);
    zinqMsg_Destroy(late);
    EXPECT_EQ(find("a.late"), nullptr);
    qzcacheSubject **all = nullptr;
    zinq::MutexLock lock(gQzcache.lock);
    EXPECT_EQ(_qzcache_Records(&all), 0u);
}

// The subject a request asks for is read from text any client may send.
TEST(CacheRequests, OnlyASubjectAfterARequestPrefixIsAsked)
{
    const std::string longest = std::string(110, 'a') + "." + std::string(110, 'b');
    struct Case {
        std::string sendSubject;
        bool asked;
        bool listenStart;
    };
    const Case kCases[] = {
        {"_SNAP.a.b", true, false},
        {"_SNAP.a.*", true, false},
        {"_SNAP.>", true, false},
        {"_QZ.INFO.SYSTEM.LISTEN.START.a.b", true, true},
        {"_SNAP." + longest, true, false},
        {"_SNAP." + std::string(300, 'c'), false, false},
        {"_SNAP.", false, false},
        {"_SNAP", false, false},
        {"_SNAPS.a", false, false},
        {"_SNAP..a", false, false},
        {"_SNAP.a.", false, false},
        {"_QZ.INFO.SYSTEM.LISTEN.START.", false, false},
        {"_QZ.INFO.SYSTEM.LISTEN.STAR", false, false},
        {"a.b", false, false},
        {"", false, false},
    };
    testing::internal::CaptureStderr();
    for (const Case &c : kCases) {
        zinq_u8 asked[ZINQ_SUBJECT_MAX_TOTAL + 1];
        zinq_bool listenStart = ZINQ_FALSE;
        EXPECT_EQ(_qzcache_RequestSubject(c.sendSubject.c_str(), asked, sizeof asked,
                                          &listenStart) != 0,
                  c.asked)
            << c.sendSubject;
        if (c.asked) {
            EXPECT_EQ(listenStart != 0, c.listenStart) << c.sendSubject;
        }
    }
    zinq_bool listenStart = ZINQ_FALSE;
    zinq_u8 asked[ZINQ_SUBJECT_MAX_TOTAL + 1];
    EXPECT_FALSE(_qzcache_RequestSubject(nullptr, asked, sizeof asked, &listenStart));
    testing::internal::GetCapturedStderr();
}

// A stranger publishing ever new subjects: once the values the cache keeps reach its budget,
// new subjects are not kept (memory and file stay bounded, said once in the log), while the
// subjects already kept and the other configured subjects keep their updates and are answered;
// a subject removed makes room again.
TEST_F(CacheOperations, AStrangerInventingSubjectsIsBoundedAndHonestTrafficFlows)
{
    ASSERT_EQ(add("a.>"), ZINQ_OK);
    ASSERT_EQ(add("b.c"), ZINQ_OK);
    run();
    publish("a.known", 1);
    ASSERT_TRUE(waitFor([&] { return find("a.known") != nullptr; }));
    {
        // Room for twenty more subjects of a.known's size.
        zinq::MutexLock lock(gQzcache.lock);
        gQzcache.storedBudget = gQzcache.storedBytes + 20 * locateSubject("a.known")->counted;
    }

    testing::internal::CaptureStderr();
    for (int i = 0; i < 400; i++) publish(("a.new." + std::to_string(i)).c_str(), i);
    publish("a.known", 2);
    publish("b.c", 7);
    // One dispatcher takes the updates in order: the last ones seen, all were.
    auto valueOf = [&](const char *subject) {
        zinq::MutexLock lock(gQzcache.lock);
        qzcacheSubject *r = locateSubject(subject);
        zinqMsg m = nullptr;
        zinq_u32 size = 0;
        if (r == nullptr || !getTheSubject(r, subject, &m, &size)) return -1;
        zinq_i32 v = -1;
        zinqMsg_GetI32Ex(m, "v", &v, 0);
        zinqMsg_Destroy(m);
        return static_cast<int>(v);
    };
    ASSERT_TRUE(waitFor([&] { return valueOf("a.known") == 2 && valueOf("b.c") == 7; }));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "its budget: new subjects are not kept until it keeps less (the first refused: a.new.20)";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("its budget"), log.rfind("its budget")) << "said once: " << log;
    {
        zinq::MutexLock lock(gQzcache.lock);
        qzcacheSubject **all = nullptr;
        EXPECT_EQ(_qzcache_Records(&all), 23u) << "a.>, b.c, a.known and 20 new";
        EXPECT_EQ(locateSubject("a.>")->learned, 21u);
        EXPECT_NE(locateSubject("a.new.19"), nullptr);
        EXPECT_EQ(locateSubject("a.new.20"), nullptr);
    }

    // A subject removed (a.known, configured first, since a running cache removes only
    // configured subjects) makes room; the next new subject takes it.
    ASSERT_EQ(add("a.known"), ZINQ_OK);
    ASSERT_EQ(_qzcache_RemoveSubject("a.known", error, sizeof error), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return find("a.known") == nullptr; }));
    publish("a.later", 5);
    ASSERT_TRUE(waitFor([&] { return valueOf("a.later") == 5; }));

    // The file holds no more than the table.
    stopAll();
    _zinqDr dr = nullptr;
    ASSERT_EQ(_zinqDr_Open(&dr, storePath.c_str(), 0), ZINQ_OK);
    size_t items = 0;
    _zinqDr_Scan(dr, [](_zinqDr, zinq_u64, zinq_u32, zinq_u32 type, void *c) -> void * {
        if (type == 1) ++*static_cast<size_t *>(c);
        return nullptr;
    }, &items);
    _zinqDr_Close(dr);
    EXPECT_EQ(items, 23u);
}

// Below the budget every subject heard is kept: a market's instruments run to millions, and a
// cache that stopped at some count would silently stop serving new ones. (A hundred thousand
// and one here, memory-only and straight into the update step; bench_qzcache learns a million.)
TEST_F(CacheOperations, EverySubjectHeardIsKeptBelowTheBudget)
{
    gQzcache.memoryOnly = ZINQ_TRUE;
    ASSERT_EQ(add("m.>"), ZINQ_OK);
    run();
    constexpr int kSubjects = 100001;
    zinq_u64 expected = 0;
    {
        zinq::MutexLock lock(gQzcache.lock);
        expected = gQzcache.storedBytes;
    }
    for (int i = 0; i < kSubjects; i++) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        zinqMsg_AddI32Ex(m, "v", i, 0);
        const std::string subject = "m.i" + std::to_string(i);
        zinqMsg_SetSendSubject(m, subject.c_str());
        zinq_u32 size = 0;
        zinqMsg_GetByteSize(m, &size);
        expected += size + QZCACHE_ITEM_HEADER;
        // Memory-only, the record keeps the message it stores.
        _qzcache_Update("m.>", m);
    }
    zinq::MutexLock lock(gQzcache.lock);
    EXPECT_EQ(locateSubject("m.>")->learned, static_cast<zinq_u32>(kSubjects));
    EXPECT_NE(locateSubject("m.i100000"), nullptr);
    EXPECT_EQ(gQzcache.storedBytes, expected);
}

// The seeds of the fuzz target qzcache_record (tests/corpus/qzcache_record/): records as the
// cache writes them, and the requests a client sends.
TEST_F(CacheOperations, FuzzSeedsAreWhatTheCacheWrites)
{
    auto bytesOf = [](const std::string &text) {
        return std::vector<unsigned char>(text.begin(), text.end());
    };
    zinqtest::exactSeed("qzcache_record", "snapshot_request",
                        zinqtest::prefixed({0}, bytesOf("_SNAP.a.*")));
    zinqtest::exactSeed("qzcache_record", "listen_start_request",
                        zinqtest::prefixed({0}, bytesOf("_QZ.INFO.SYSTEM.LISTEN.START.a.b")));

    qzcacheParams p = default_params;
    strcpy(p.service, "7600");
    strcpy(p.ftGroup, "QZCACHE");
    p.ftEnabled = 1;
    std::vector<unsigned char> params(QZCACHE_PARAMS_SIZE);
    _qzcacheParams_Encode(&p, params.data());
    zinqtest::exactSeed("qzcache_record", "parameters", zinqtest::prefixed({4}, params));

    ASSERT_EQ(add("a.b", true), ZINQ_OK);
    run();
    publish("a.b", 42);
    std::vector<unsigned char> item;
    ASSERT_TRUE(waitFor([&] {
        zinq::MutexLock lock(gQzcache.lock);
        qzcacheSubject *r = locateSubject("a.b");
        if (r == nullptr || r->recordLength <= QZCACHE_ITEM_HEADER + QZCACHE_EMPTY_MESSAGE)
            return false;
        item.resize(r->recordLength);
        return _zinqDr_Get(gQzcache.store, r->recordId, item.data(), r->recordLength) == ZINQ_OK;
    }));
    zinqtest::exactSeed("qzcache_record", "item", zinqtest::prefixed({1}, item));

    // The administrator's record is read at start; it is written by the pages.
    zinqMsg user = nullptr;
    zinqMsg_Create(&user);
    zinqMsg_AddStringEx(user, "user", "admin", 0);
    zinqMsg_AddStringEx(user, "userpass", "$5$salt$hash", 0);
    const void *image = nullptr;
    zinq_u32 size = 0;
    zinqMsg_GetAsBytes(user, &image);
    zinqMsg_GetByteSize(user, &size);
    const std::vector<unsigned char> userBytes(static_cast<const unsigned char *>(image),
                                               static_cast<const unsigned char *>(image) + size);
    zinqMsg_Destroy(user);
    zinqtest::exactSeed("qzcache_record", "administrator", zinqtest::prefixed({7}, userBytes));
}

// Reads of a record that does not add up: the inconsistency line, and nothing read.
TEST_F(CacheOperations, ARecordThatDoesNotAddUpIsNotRead)
{
    ASSERT_EQ(add("a.b"), ZINQ_OK);
    zinq::MutexLock lock(gQzcache.lock);
    qzcacheSubject *r = locateSubject("a.b");
    ASSERT_NE(r, nullptr);
    zinqMsg m = nullptr;
    zinq_u32 size = 0;
    ASSERT_EQ(getTheSubject(r, r->subject, &m, &size), 1);
    zinqMsg_Destroy(m);

    // The record's length as remembered differs from the file's.
    testing::internal::CaptureStderr();
    r->recordLength += 1;
    EXPECT_EQ(getTheSubject(r, r->subject, &m, &size), 0);
    r->recordLength -= 1;
    // The header's length word claims more than the record holds.
    std::vector<zinq_u8> bytes(r->recordLength);
    ASSERT_EQ(_zinqDr_Get(gQzcache.store, r->recordId, bytes.data(), r->recordLength), ZINQ_OK);
    _zinq_set_u32(&bytes[0], 0x7FFFFFFF);
    ASSERT_EQ(_zinqDr_Update(gQzcache.store, r->recordId, bytes.data(), r->recordLength), ZINQ_OK);
    EXPECT_EQ(getTheSubject(r, r->subject, &m, &size), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Inconsistency reading a.b lengths: (276, 275), keys: (1, 1)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Inconsistency reading a.b lengths: (275, 275), keys: (1, 1)"),
              std::string::npos)
        << log;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
