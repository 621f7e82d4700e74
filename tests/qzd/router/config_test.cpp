// The routing configuration operations against a real store file: every refusal with its
// status and text and nothing left in the store, the records byte for byte, and a restart that
// replays the same configuration without writing.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "libqz/base/thread.h"
#include "libqz/store/recfile.h"
#include "qzd/router/config.h"
#include "support/child.h"
#include "zinq/msg.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qzrd::RoutingConfig;

// One record as the store holds it. The id is kept along with type and bytes, so comparing two
// snapshots also shows a record that was deleted and appended again with the same content.
struct StoredRecord {
    zinq_u64 id;
    zinq_u32 type;
    std::vector<zinq_u8> bytes;
    // The defaulted comparison covers id, type and every byte, and the vector comparison built on
    // it also covers count and order.
    bool operator==(const StoredRecord &) const = default;
};

// Takes a snapshot of the whole store in scan order. The tests index into the result, so they rely
// on a rewritten record keeping its place: the instance record is still at index 0 after later
// operations have changed it.
std::vector<StoredRecord> records(_zinqDr dr)
{
    std::vector<StoredRecord> out;
    // The callback has no captures so that it can be passed as a plain function pointer; the
    // result vector reaches it through the closure argument instead.
    _zinqDr_Scan(
        dr,
        [](_zinqDr d, zinq_u64 id, zinq_u32 size, zinq_u32 type, void *closure) -> void * {
            // The parentheses matter: they make a vector of `size` zero bytes, ready to be filled
            // by the read below, where braces would make one element holding the value `size`.
            StoredRecord r{id, type, std::vector<zinq_u8>(size)};
            _zinqDr_Get(d, id, r.bytes.data(), size);
            static_cast<std::vector<StoredRecord> *>(closure)->push_back(std::move(r));
            // A null result lets the scan go on to the next record; this is how the tests get
            // snapshots of several records.
            return nullptr;
        },
        &out);
    return out;
}

// A record image made here with the message calls, field by field, independently of the
// module's own writer.
struct Image {
    // Owned by this object and destroyed with it. The setters return a reference, so a chain works
    // on a single Image; a copy would hold the same handle and destroy it a second time.
    zinqMsg m = nullptr;
    Image() { EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK); }
    ~Image() { zinqMsg_Destroy(m); }
    // Each setter appends one field and returns the same object. The tests compare whole byte
    // images, so the order of the calls in a chain is part of what is expected, not just the set
    // of fields.
    Image &str(const char *n, const char *v)
    {
        EXPECT_EQ(zinqMsg_AddStringEx(m, n, v, 0), ZINQ_OK);
        return *this;
    }
    Image &u32(const char *n, zinq_u32 v)
    {
        EXPECT_EQ(zinqMsg_AddU32Ex(m, n, v, 0), ZINQ_OK);
        return *this;
    }
    // Takes the port as it is read, such as 7400, and converts it here. The operations under test
    // are given their ports already through htons, so both sides arrive at the same network order:
    // 7400 is 0x1CE8, stored as 1C then E8.
    Image &port(const char *n, zinq_u16 hostOrder)
    {
        EXPECT_EQ(zinqMsg_AddIPPort16Ex(m, n, htons(hostOrder), 0), ZINQ_OK);
        return *this;
    }
    Image &boolean(const char *n, bool v)
    {
        EXPECT_EQ(zinqMsg_AddBoolEx(m, n, v ? ZINQ_TRUE : ZINQ_FALSE, 0), ZINQ_OK);
        return *this;
    }
    // Subjects have their own field type in a message, so a subject added with str() would give a
    // different image even with the same text.
    Image &subject(const char *n, const char *v)
    {
        EXPECT_EQ(zinqMsg_AddStringAsSubjectEx(m, n, v, 0), ZINQ_OK);
        return *this;
    }
    Image &u8(const char *n, zinq_u8 v)
    {
        EXPECT_EQ(zinqMsg_AddU8Ex(m, n, v, 0), ZINQ_OK);
        return *this;
    }
    // Copies the bytes out of the message. The copy is needed because the tests call this on a
    // temporary Image, whose destructor frees the message at the end of the full expression while
    // the bytes are still wanted in some of them.
    std::vector<zinq_u8> bytes()
    {
        const void *p = nullptr;
        zinq_u32 size = 0;
        EXPECT_EQ(zinqMsg_GetAsBytes(m, &p), ZINQ_OK);
        EXPECT_EQ(zinqMsg_GetByteSize(m, &size), ZINQ_OK);
        const auto *b = static_cast<const zinq_u8 *>(p);
        // The braces hold two pointers, which cannot become byte values, so this picks the range
        // constructor and copies `size` bytes.
        return {b, b + size};
    }
};

// Gives each test a store file in its own temporary directory and a configuration that writes to
// it. The log sinks append to vectors of the fixture, not of the configuration, so the lines from
// before and after a restart pile up in the same place.
class RoutingConfigTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { close(); }

    // Used for the first start and for a restart alike: the create flag makes the file when it is
    // missing and keeps the records of one that is there. The configuration is always a new, empty
    // one, so nothing held in memory carries over.
    void open()
    {
        ASSERT_EQ(_zinqDr_Open(&store_, dir_.file("store").c_str(), ZINQDR_CREATE), ZINQ_OK);
        config_ = std::make_unique<RoutingConfig>();
        config_->store = store_;
        config_->logs.log = [this](const std::string &ctx, const std::string &text) {
            lines_.push_back(ctx + ": " + text);
        };
        // An empty context leaves the text bare, without a leading ": ". The expected lines
        // further down depend on this: a refused import weight is logged without "R1: ", while an
        // accepted subject has it.
        config_->logs.configLog = [this](const std::string &ctx, const std::string &text) {
            configLines_.push_back(ctx.empty() ? text : ctx + ": " + text);
        };
    }
    void close()
    {
        // The null check and the reset below let this run twice without closing the same handle
        // again, as when a restart closes the store and TearDown follows after a failed reopening.
        if (store_ != nullptr) _zinqDr_Close(store_);
        store_ = nullptr;
    }
    // A restart: the store closed and opened again, the configuration replayed into a new one.
    void restart()
    {
        close();
        open();
        // open() has already attached the store. It is detached for the replay, which reads from
        // its own argument, and attached again afterwards so that operations following the restart
        // are stored.
        config_->store = nullptr;
        ASSERT_EQ(qzrd::replay(*config_, store_), ZINQ_OK);
        config_->store = store_;
    }

    // Returns whichever configuration is current. A reference or pointer obtained through it ends
    // with the next open() or restart(), which replaces the object, so tests fetch it again or
    // copy what they need first.
    RoutingConfig &c() { return *config_; }

    // Declared first and therefore destroyed last, after the members that work with files in the
    // directory.
    zinqtest::TempDir dir_;
    _zinqDr store_ = nullptr;
    std::unique_ptr<RoutingConfig> config_;
    std::vector<std::string> lines_;
    std::vector<std::string> configLines_;
};

const char kInvalidName[] = "Invalid name '%s' supplied. Name must be non-empty and contain only "
                            "alphanumeric characters, dashes, or dots.";

// Builds the expected text around the refused name exactly as it was passed: an empty name gives
// "Invalid name '' supplied." and so on, with nothing between the quotes.
std::string invalidName(const char *name)
{
    char text[512];
    snprintf(text, sizeof text, kInvalidName, name);
    return text;
}

TEST_F(RoutingConfigTest, EveryRefusalHasItsStatusAndTextAndLeavesNoRecord)
{
    char err[512];
    // These three additions are the ground for the conflicts below: R1 exists, local port 7000 is
    // plain and uncompressed, and local port 7100 is secure. Each later refusal that speaks of a
    // port kind or a duplicate leans on one of them.
    ASSERT_EQ(qzrd::addInstance(c(), "R1", 0, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addNeighbor(c(), "R1", "plain", "127.0.0.1", htons(7001), nullptr,
                                htons(7000), 5, 0, nullptr, 0, err, sizeof err),
              ZINQ_OK);
    ASSERT_EQ(qzrd::addNeighbor(c(), "R1", "secure", "127.0.0.1", htons(7002), nullptr,
                                htons(7100), 5, 1, nullptr, 0, err, sizeof err),
              ZINQ_OK);
    // The two sides of the length limit: 63 characters is accepted near the end of the test, 64 is
    // refused in the table. Both consist of a permitted letter, so only the length can decide.
    const std::string name63(63, 'n'), name64(64, 'n');
    const std::string kinds = "The local port you specified is already specialized to handle a "
                              "different type of  connections. Please select another local port.";
    // The operation is stored as a callable and run later in the loop, so that the error buffer
    // and the store can be prepared and checked around each call.
    struct Case {
        const char *what;
        std::function<zinq_status(char *, size_t)> op;
        zinq_status status;
        std::string text;
    };
    // Makes an operation that adds a neighbor to R1 with only the arguments that matter for the
    // case. The remote side is the same throughout; cost, local port, security, compression and
    // interface are what vary.
    auto neighbor = [&](const char *name, zinq_u32 cost, zinq_u16 port, zinq_u32 secure,
                        zinq_u32 compression, const char *local = nullptr) {
        // The parameters are captured by value because the returned callable runs after neighbor()
        // has returned, when references to them would dangle. The names are captured as pointers,
        // which is enough for string literals.
        return [=, this](char *e, size_t n) {
            return qzrd::addNeighbor(c(), "R1", name, "127.0.0.1", htons(7001), local,
                                     htons(port), cost, secure, nullptr, compression, e, n);
        };
    };
    // An empty expected text is a real expectation: for an unknown instance or a repeated neighbor
    // the status alone tells the reason, and the error buffer must come back empty.
    const Case cases[] = {
        {"no instance name", [&](char *e, size_t n) { return qzrd::addInstance(c(), nullptr, 0, e, n); },
         ZINQ_INVALID_ARG, "Must supply a name for operation."},
        {"64 characters",
         [&](char *e, size_t n) { return qzrd::addInstance(c(), name64.c_str(), 0, e, n); },
         ZINQ_INVALID_ARG, "Invalid name supplied. Name must not exceed 63 characters."},
        {"empty name", [&](char *e, size_t n) { return qzrd::addInstance(c(), "", 0, e, n); },
         ZINQ_INVALID_ARG, invalidName("")},
        {"a blank", [&](char *e, size_t n) { return qzrd::addInstance(c(), "a b", 0, e, n); },
         ZINQ_INVALID_ARG, invalidName("a b")},
        {"an underscore", [&](char *e, size_t n) { return qzrd::addInstance(c(), "a_b", 0, e, n); },
         ZINQ_INVALID_ARG, invalidName("a_b")},
        {"instance twice", [&](char *e, size_t n) { return qzrd::addInstance(c(), "R1", 0, e, n); },
         ZINQ_ALREADY_EXISTS,
         "Router name 'R1' could not be added because router names must be globally unique."},
        {"border beside another instance",
         [&](char *e, size_t n) { return qzrd::addInstance(c(), "B", 1, e, n); },
         ZINQ_ALREADY_EXISTS, "Border router must be the only instance within a process."},
        {"accept-any cost 0",
         [&](char *e, size_t n) { return qzrd::enableAnyNeighbor(c(), "R1", nullptr, htons(7300), 0, 0, e, n); },
         ZINQ_INVALID_ARG, "Invalid link cost of 0 specified. Link cost must be in 1 to 100 range."},
        {"accept-any cost 101",
         [&](char *e, size_t n) { return qzrd::enableAnyNeighbor(c(), "R1", nullptr, htons(7300), 101, 0, e, n); },
         ZINQ_INVALID_ARG, "Invalid link cost of 101 specified. Link cost must be in 1 to 100 range."},
        {"accept-any port 0",
         [&](char *e, size_t n) { return qzrd::enableAnyNeighbor(c(), "R1", nullptr, 0, 1, 0, e, n); },
         ZINQ_INVALID_ARG, "Invalid local port 0 specified. "},
        {"accept-any on a secure port",
         [&](char *e, size_t n) { return qzrd::enableAnyNeighbor(c(), "R1", nullptr, htons(7100), 1, 0, e, n); },
         ZINQ_ARG_CONFLICT, kinds},
        {"accept-any of an unknown instance",
         [&](char *e, size_t n) { return qzrd::enableAnyNeighbor(c(), "R9", nullptr, htons(7300), 1, 0, e, n); },
         ZINQ_NOT_FOUND, ""},
        {"limit without digits",
         [&](char *e, size_t n) { return qzrd::updateMemoryLimit(c(), "R1", "lots", e, n); },
         ZINQ_INVALID_ARG, "Per-neighbor buffer limit must a number."},
        {"limit 4194304",
         [&](char *e, size_t n) { return qzrd::updateMemoryLimit(c(), "R1", "4194304", e, n); },
         ZINQ_INVALID_ARG, "Per-neighbor buffer limit cannot exceed 4194303 Kbytes."},
        {"neighbor cost 0", neighbor("n0", 0, 7000, 0, 0), ZINQ_INVALID_ARG,
         "Invalid link cost of 0 specified. Link cost must be in 1 to 100 range."},
        {"neighbor cost 101", neighbor("n101", 101, 7000, 0, 0), ZINQ_INVALID_ARG,
         "Invalid link cost of 101 specified. Link cost must be in 1 to 100 range."},
        {"neighbor twice", neighbor("plain", 5, 7000, 0, 0), ZINQ_ALREADY_EXISTS, ""},
        {"compression on a plain port", neighbor("z", 5, 7000, 0, 1), ZINQ_ARG_CONFLICT, kinds},
        {"plain on a secure port", neighbor("p", 5, 7100, 0, 0), ZINQ_ARG_CONFLICT, kinds},
        {"another interface on the port", neighbor("i", 5, 7000, 0, 0, "127.0.0.1"),
         ZINQ_ARG_CONFLICT, "The local port you specified is already bound to a different interface."},
        {"a neighbor name with a blank", neighbor("a b", 5, 7000, 0, 0), ZINQ_INVALID_ARG,
         invalidName("a b")},
        {"seek-any without a host",
         [&](char *e, size_t n) {
             // With neither a name nor a host there is nothing to connect to and nothing to wait
             // for by name, so the request is refused. A missing name alone is accepted when a
             // host is given, as the record test shows.
             return qzrd::addNeighbor(c(), "R1", nullptr, nullptr, 0, nullptr, 0, 1, 0, nullptr, 0, e, n);
         },
         ZINQ_INVALID_ARG, ""},
        {"a neighbor of an unknown instance",
         [&](char *e, size_t n) {
             return qzrd::addNeighbor(c(), "R9", "x", "127.0.0.1", htons(1), nullptr, htons(7000), 1,
                                      0, nullptr, 0, e, n);
         },
         ZINQ_NOT_FOUND, ""},
        {"local network cost 0",
         [&](char *e, size_t n) { return qzrd::addLocal(c(), "R1", "lan", "7500", nullptr, 0, 0, e, n); },
         ZINQ_INVALID_ARG, "Invalid link cost of 0 specified. Link cost must be in 1 to 100 range."},
        {"local network name with an underscore",
         [&](char *e, size_t n) { return qzrd::addLocal(c(), "R1", "l_n", "7500", nullptr, 0, 1, e, n); },
         ZINQ_INVALID_ARG, invalidName("l_n")},
        {"a local network of an unknown instance",
         [&](char *e, size_t n) { return qzrd::addLocal(c(), "R9", "lan", "7500", nullptr, 0, 1, e, n); },
         ZINQ_NOT_FOUND, ""},
        {"an import of weight 0",
         [&](char *e, size_t n) { return qzrd::addLocalImportSubject(c(), "R1", "lan", "a.>", 0, e, n); },
         ZINQ_INVALID_ARG, "Subject import weight must be greater than 0."},
    };
    // One snapshot serves for all cases: since a refusal may change nothing, the store must still
    // equal it after each one, whatever the order of the table.
    const auto before = records(store_);
    for (const auto &cs : cases) {
        // Fills the buffer with leftover text before each call. Without it, a case expecting an
        // empty text would pass even if the operation never touched the buffer.
        strcpy(err, "stale");
        EXPECT_EQ(cs.op(err, sizeof err), cs.status) << cs.what;
        EXPECT_EQ(std::string(err), cs.text) << cs.what;
        EXPECT_EQ(records(store_), before) << cs.what << " left a record behind";
    }
    // The edges that pass.
    EXPECT_EQ(qzrd::addInstance(c(), name63.c_str(), 0, err, sizeof err), ZINQ_OK);
    // The largest limit that passes, one below the 4194304 refused in the table. Taken as Kbytes
    // of 1024, the refused value comes to 4294967296 bytes, which is exactly 2 to the power of 32.
    EXPECT_EQ(qzrd::updateMemoryLimit(c(), "R1", "4194303", err, sizeof err), ZINQ_OK);
    // neighbor() returns the operation and the second pair of parentheses runs it. Costs 1 and 100
    // are both inside the range, and both neighbors share port 7000 with "plain" because they ask
    // for the same kind of connection.
    EXPECT_EQ(neighbor("c1", 1, 7000, 0, 0)(err, sizeof err), ZINQ_OK) << err;
    EXPECT_EQ(neighbor("c100", 100, 7000, 0, 0)(err, sizeof err), ZINQ_OK) << err;
    // A border router only alone, and one level of it.
    RoutingConfig fresh;
    // A configuration without any instance is needed here: next to R1 a border router meets the
    // other refusal, the one about being the only instance.
    EXPECT_EQ(qzrd::addInstance(fresh, "B", 2, err, sizeof err), ZINQ_NOT_PERMITTED);
    EXPECT_STREQ(err, "Only one level of border routing is currently supported.");
}

TEST_F(RoutingConfigTest, RecordsHoldExactlyTheirFields)
{
    char err[256];
    ASSERT_EQ(qzrd::addInstance(c(), "R1", 0, err, sizeof err), ZINQ_OK);
    auto stored = records(store_);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].type, qzrd::kInstanceRecord);
    // A new instance holds its border level even when that is 0, and nothing about accept-any or a
    // limit, which are not set yet.
    EXPECT_EQ(stored[0].bytes, Image().str("inst", "R1").u32("blvl", 0).bytes());

    ASSERT_EQ(qzrd::enableAnyNeighbor(c(), "R1", nullptr, htons(7400), 7, 1, err, sizeof err),
              ZINQ_OK);
    ASSERT_EQ(qzrd::updateMemoryLimit(c(), "R1", "2048", err, sizeof err), ZINQ_OK);
    // The neighbors cover three shapes of record: a remote host with compression, a local
    // interface without a remote host, and a host without a name.
    ASSERT_EQ(qzrd::addNeighbor(c(), "R1", "R2", "127.0.0.1", htons(7002), nullptr, htons(7000), 3,
                                0, nullptr, 1, err, sizeof err),
              ZINQ_OK);
    ASSERT_EQ(qzrd::addNeighbor(c(), "R1", "R3", nullptr, 0, "127.0.0.1", htons(7001), 4, 0,
                                nullptr, 0, err, sizeof err),
              ZINQ_OK);
    ASSERT_EQ(qzrd::addNeighbor(c(), "R1", nullptr, "10.0.0.9", htons(7005), nullptr, 0, 2, 0,
                                nullptr, 0, err, sizeof err),
              ZINQ_OK);
    ASSERT_EQ(qzrd::addLocal(c(), "R1", "lan", "7500", "eth0", 0, 2, err, sizeof err), ZINQ_OK);
    // Service and network are both null here, and the record must leave their fields out instead
    // of storing them empty.
    ASSERT_EQ(qzrd::addLocal(c(), "R1", "far", nullptr, nullptr, 1, 9, err, sizeof err), ZINQ_OK);
    stored = records(store_);
    // One instance, three neighbors and two local networks. Accept-any and the memory limit
    // rewrote the instance's own record, so they add nothing to the count.
    ASSERT_EQ(stored.size(), 6u);
    // Both settings are in the one rewritten record, which no longer has the "blvl" field it was
    // created with. The limit was passed as the text "2048" and is stored as a number.
    EXPECT_EQ(stored[0].bytes, Image()
                                   .str("inst", "R1")
                                   .port("lprt", 7400)
                                   .u32("cost", 7)
                                   .u32("compr", 1)
                                   .u32("lim", 2048)
                                   .bytes());
    EXPECT_EQ(stored[1].type, qzrd::kNeighborRecord);
    EXPECT_EQ(stored[1].bytes, Image()
                                   .str("inst", "R1")
                                   .str("nnam", "R2")
                                   .str("nadr", "127.0.0.1")
                                   .port("rprt", 7002)
                                   .port("lprt", 7000)
                                   .u32("cost", 3)
                                   .boolean("ssl", false)
                                   .u32("compr", 1)
                                   .bytes());
    // No remote host was given, so "nadr" and "rprt" are missing, while the local interface
    // appears as "ladr".
    EXPECT_EQ(stored[2].bytes, Image()
                                   .str("inst", "R1")
                                   .str("nnam", "R3")
                                   .str("ladr", "127.0.0.1")
                                   .port("lprt", 7001)
                                   .u32("cost", 4)
                                   .boolean("ssl", false)
                                   .u32("compr", 0)
                                   .bytes());
    // A neighbor without a name gets one made from its host and is marked by "anyn". The local
    // port is written even though it is 0, unlike a null address, which is left out.
    EXPECT_EQ(stored[3].bytes, Image()
                                   .str("inst", "R1")
                                   .str("nnam", "Any-name at 10.0.0.9")
                                   .u32("anyn", 1)
                                   .str("nadr", "10.0.0.9")
                                   .port("rprt", 7005)
                                   .port("lprt", 0)
                                   .u32("cost", 2)
                                   .boolean("ssl", false)
                                   .u32("compr", 0)
                                   .bytes());
    EXPECT_EQ(stored[4].type, qzrd::kLocalRecord);
    EXPECT_EQ(stored[4].bytes, Image()
                                   .str("inst", "R1")
                                   .str("lan", "lan")
                                   .str("serv", "7500")
                                   .str("net", "eth0")
                                   .u32("cost", 2)
                                   .bytes());
    // A local network reached through another daemon says so.
    EXPECT_EQ(stored[5].bytes,
              Image().str("inst", "R1").str("lan", "far").u32("cost", 9).u32("thrd", 1).bytes());

    ASSERT_EQ(qzrd::addLocalExportSubject(c(), "R1", "lan", "x.y", err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocalImportSubject(c(), "R1", "lan", "a.>", 20, err, sizeof err), ZINQ_OK);
    stored = records(store_);
    // Once a network has subjects, its record starts with "stype" and the subject fields, ahead of
    // the instance and network names. The weight follows directly after the import it belongs to.
    EXPECT_EQ(stored[4].bytes, Image()
                                   .u8("stype", 0)
                                   .subject("esubj", "x.y")
                                   .subject("isubj", "a.>")
                                   .u32("iw8", 20)
                                   .str("inst", "R1")
                                   .str("lan", "lan")
                                   .str("serv", "7500")
                                   .str("net", "eth0")
                                   .u32("cost", 2)
                                   .bytes());

    // Removal deletes the records; accept-any off leaves the instance record without it.
    ASSERT_EQ(qzrd::removeNeighbor(c(), "R1", "R3"), ZINQ_OK);
    ASSERT_EQ(qzrd::removeLocal(c(), "R1", "far"), ZINQ_OK);
    ASSERT_EQ(qzrd::disableAnyNeighbor(c(), "R1"), ZINQ_OK);
    stored = records(store_);
    // Six records less R3 and "far" leave the instance, R2, the unnamed neighbor and "lan".
    ASSERT_EQ(stored.size(), 4u);
    // Turning accept-any off drops its port, cost and compression together, but the memory limit
    // stays.
    EXPECT_EQ(stored[0].bytes, Image().str("inst", "R1").u32("lim", 2048).bytes());
    EXPECT_EQ(qzrd::removeInstance(c(), "R1"), ZINQ_OK);
    // Removing the instance takes its remaining neighbors and its local network with it; their
    // records were never removed one by one.
    EXPECT_TRUE(records(store_).empty());
}

TEST_F(RoutingConfigTest, ARestartReplaysTheSameConfigurationAndWritesNothing)
{
    char err[256];
    ASSERT_EQ(qzrd::addInstance(c(), "R1", 0, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addInstance(c(), "R2", 0, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::enableAnyNeighbor(c(), "R1", "127.0.0.1", htons(7400), 7, 1, err, sizeof err),
              ZINQ_OK);
    ASSERT_EQ(qzrd::updateMemoryLimit(c(), "R2", "64", err, sizeof err), ZINQ_OK);
    // The two instances get different settings, one with accept-any and a named neighbor, the
    // other with a limit and an unnamed one, so a value replayed into the wrong instance shows up
    // in the comparison.
    ASSERT_EQ(qzrd::addNeighbor(c(), "R1", "N", "127.0.0.1", htons(7002), nullptr, htons(7000), 3,
                                0, nullptr, 1, err, sizeof err),
              ZINQ_OK);
    ASSERT_EQ(qzrd::addNeighbor(c(), "R2", nullptr, "10.0.0.9", htons(7005), nullptr, 0, 2, 0,
                                nullptr, 0, err, sizeof err),
              ZINQ_OK);
    ASSERT_EQ(qzrd::addLocal(c(), "R1", "lan", "7500", nullptr, 0, 2, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocal(c(), "R2", "far", "7600", nullptr, 1, 4, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocalImportSubject(c(), "R1", "lan", "a.>", 20, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocalExportSubject(c(), "R1", "lan", "b", err, sizeof err), ZINQ_OK);
    const auto before = records(store_);
    // A copy, not a reference: restart() destroys the configuration this came from, and the old
    // values are needed afterwards.
    const auto instances = c().instances;

    restart();
    // Ids are compared too, so a replay that appended, removed or altered a record would be
    // noticed here.
    EXPECT_EQ(records(store_), before);
    ASSERT_EQ(c().instances.size(), instances.size());
    for (size_t i = 0; i < instances.size(); ++i) {
        const auto &want = instances[i];
        // Instances, neighbors, networks and imports are matched by position, so the replay must
        // bring them back in their original order. Each size is asserted first, since a shorter
        // list would be indexed past its end.
        const auto &got = c().instances[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.name, want.name);
        // The record id has to survive the restart because later changes and removals must reach
        // the record already in the store.
        EXPECT_EQ(got.recordId, want.recordId);
        EXPECT_EQ(got.acceptAny, want.acceptAny);
        EXPECT_EQ(got.anyPort, want.anyPort);
        EXPECT_EQ(got.anyCost, want.anyCost);
        EXPECT_EQ(got.anyCompression, want.anyCompression);
        EXPECT_EQ(got.limitKb, want.limitKb);
        ASSERT_EQ(got.neighbors.size(), want.neighbors.size());
        for (size_t k = 0; k < want.neighbors.size(); ++k) {
            EXPECT_EQ(got.neighbors[k].name, want.neighbors[k].name);
            EXPECT_EQ(got.neighbors[k].seekAny, want.neighbors[k].seekAny);
            EXPECT_EQ(got.neighbors[k].hostSpec, want.neighbors[k].hostSpec);
            EXPECT_EQ(got.neighbors[k].remotePort, want.neighbors[k].remotePort);
            EXPECT_EQ(got.neighbors[k].localPort, want.neighbors[k].localPort);
            EXPECT_EQ(got.neighbors[k].cost, want.neighbors[k].cost);
            EXPECT_EQ(got.neighbors[k].compression, want.neighbors[k].compression);
            EXPECT_EQ(got.neighbors[k].recordId, want.neighbors[k].recordId);
        }
        ASSERT_EQ(got.locals.size(), want.locals.size());
        for (size_t k = 0; k < want.locals.size(); ++k) {
            EXPECT_EQ(got.locals[k].name, want.locals[k].name);
            EXPECT_EQ(got.locals[k].service, want.locals[k].service);
            EXPECT_EQ(got.locals[k].throughDaemon, want.locals[k].throughDaemon);
            EXPECT_EQ(got.locals[k].cost, want.locals[k].cost);
            EXPECT_EQ(got.locals[k].exports, want.locals[k].exports);
            ASSERT_EQ(got.locals[k].imports.size(), want.locals[k].imports.size());
            for (size_t j = 0; j < want.locals[k].imports.size(); ++j)
                EXPECT_EQ(got.locals[k].imports[j].weight, want.locals[k].imports[j].weight);
            EXPECT_EQ(got.locals[k].recordId, want.locals[k].recordId);
        }
    }
}

// Applying a stored instance or local network reaches into the daemon (a local network finds
// its service under the daemon mutex), which takes the store lock only after its own: the replay
// must have let the store lock go by then. Another thread tries the lock from inside each apply.
TEST_F(RoutingConfigTest, ReplayAppliesRecordsWithTheStoreLockReleased)
{
    char err[256];
    ASSERT_EQ(qzrd::addInstance(c(), "R1", 0, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocal(c(), "R1", "lan", "7500", nullptr, 0, 2, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocalExportSubject(c(), "R1", "lan", "b", err, sizeof err), ZINQ_OK);

    // The steps of restart() are written out here because the lock and the two hooks must be in
    // place on the new configuration before its replay begins.
    close();
    open();
    _zinqMutex storeLock = nullptr;
    ASSERT_EQ(_zinqMutex_Create(&storeLock), ZINQ_OK);
    c().storeLock = storeLock;
    // Whether another thread takes the store lock within the deadline; the attempt finishes
    // once the lock is free, so no thread outlives the replay.
    auto lockFree = [storeLock] {
        auto attempt = std::async(std::launch::async, [storeLock] {
            // Held only until the end of this lambda, so the probe gives the lock back at once and
            // the replay can take it again.
            zinq::MutexLock lock(storeLock);
        });
        return attempt.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    std::vector<std::string> heldDuring;
    // Returning ZINQ_OK accepts the instance, so the replay carries on and the local network that
    // belongs to it is applied as well.
    c().apply.instanceAdded = [&](qzrd::InstanceConfig &inst) {
        if (!lockFree()) heldDuring.push_back("instance " + inst.name);
        return ZINQ_OK;
    };
    c().apply.localAdded = [&](qzrd::InstanceConfig &, qzrd::LocalConfig &l) {
        if (!lockFree()) heldDuring.push_back("local network " + l.name);
        return ZINQ_OK;
    };
    config_->store = nullptr;
    EXPECT_EQ(qzrd::replay(*config_, store_), ZINQ_OK);
    config_->store = store_;
    EXPECT_EQ(heldDuring, std::vector<std::string>{});
    // The replay also has to deliver the content: the instance, its network and the exported
    // subject.
    ASSERT_EQ(c().instances.size(), 1u);
    ASSERT_EQ(c().instances[0].locals.size(), 1u);
    EXPECT_EQ(c().instances[0].locals[0].exports, std::vector<std::string>{"b"});
    _zinqMutex_Destroy(storeLock);
}

TEST_F(RoutingConfigTest, ReplayTakesOddRecordsAsTheRoutersAlwaysHave)
{
    // Writes straight to the store, past the operations and their checks, which would not produce
    // such records. The configuration in memory knows nothing of them until the restart reads
    // them.
    auto append = [&](zinq_u32 type, std::vector<zinq_u8> bytes) {
        zinq_u64 id = 0;
        ASSERT_EQ(_zinqDr_Append(store_, &id, bytes.data(), static_cast<zinq_u32>(bytes.size()), type),
                  ZINQ_OK);
    };
    append(qzrd::kInstanceRecord, Image().str("inst", "R1").bytes());
    // An "isubj" followed by another "isubj" has weight 10.
    append(qzrd::kLocalRecord, Image()
                                   .subject("isubj", "a")
                                   .subject("isubj", "b")
                                   .u32("iw8", 30)
                                   .str("inst", "R1")
                                   .str("lan", "lan")
                                   .u32("cost", 1)
                                   .bytes());
    // The same network twice: a warning, one network.
    append(qzrd::kLocalRecord, Image().str("inst", "R1").str("lan", "lan").u32("cost", 1).bytes());
    // Without "inst": ignored with a line.
    append(qzrd::kNeighborRecord, Image().str("nnam", "x").port("lprt", 1).bytes());
    // restart() asserts that the replay returns ZINQ_OK, so neither the repeated network nor the
    // record without "inst" may stop it.
    restart();
    ASSERT_EQ(c().instances.size(), 1u);
    ASSERT_EQ(c().instances[0].locals.size(), 1u);
    const auto &imports = c().instances[0].locals[0].imports;
    ASSERT_EQ(imports.size(), 2u);
    // "a" is followed directly by another "isubj" and gets the default of 10; the stored 30
    // belongs to "b", the import just before it.
    EXPECT_EQ(imports[0].weight, 10u);
    EXPECT_EQ(imports[1].weight, 30u);
    // Looks for a part of a line, since only the beginning of each message is checked.
    auto has = [&](const std::vector<std::string> &lines, const std::string &part) {
        for (const auto &l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has(lines_, "R1: Local network lan is already defined. While the presence"));
    EXPECT_TRUE(has(configLines_, "Failure processing configuration record: "));
}

} // namespace

namespace {

// Each change of a network's subjects writes its line to the configuration log; an import of
// weight 0 is refused (an older router may have stored one: the replay refuses it the same way
// and applies the record's other subjects).
TEST_F(RoutingConfigTest, SubjectChangesAreLoggedAndAnImportOfWeightZeroIsRefused)
{
    char err[256];
    ASSERT_EQ(qzrd::addInstance(c(), "R1", 0, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocal(c(), "R1", "lan", "7500", nullptr, 0, 1, err, sizeof err), ZINQ_OK);
    // Drops what adding the instance and the network may have logged, so that the comparison below
    // covers the subject changes alone.
    configLines_.clear();
    ASSERT_EQ(qzrd::addLocalImportSubject(c(), "R1", "lan", "a.>", 20, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocalExportSubject(c(), "R1", "lan", "b.*", err, sizeof err), ZINQ_OK);
    EXPECT_EQ(qzrd::addLocalImportSubject(c(), "R1", "lan", "c", 0, err, sizeof err), ZINQ_INVALID_ARG);
    // The flag selects the list to remove from: ZINQ_TRUE for imports, ZINQ_FALSE for exports, as
    // the two "Stop" lines below confirm.
    ASSERT_EQ(qzrd::removeLocalSubject(c(), "R1", "lan", "a.>", ZINQ_TRUE, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::removeLocalSubject(c(), "R1", "lan", "b.*", ZINQ_FALSE, err, sizeof err), ZINQ_OK);
    const std::vector<std::string> expected = {
        "R1: Import subject [a.>] with weight 20 for local network lan.",
        "R1: Export subject [b.*] from local network lan.",
        "Subject import weight must be greater than 0.",
        "R1: Stop importing subject [a.>] for local network lan.",
        "R1: Stop exporting subject [b.*] from local network lan.",
    };
    // Compares the complete log in order, so an additional line fails the test just as a missing
    // one does.
    EXPECT_EQ(configLines_, expected);

    // A record an older router wrote: "c" of weight 0 between two subjects that apply.
    zinq_u64 id = 0;
    // "a" has no weight field of its own because "c" follows it, so the 0 applies to "c" only. The
    // export "d" comes after the refused import to show that reading goes on past it.
    const std::vector<zinq_u8> record = Image()
                                            .subject("isubj", "a")
                                            .subject("isubj", "c")
                                            .u32("iw8", 0)
                                            .subject("esubj", "d")
                                            .str("inst", "R1")
                                            .str("lan", "old")
                                            .u32("cost", 1)
                                            .bytes();
    ASSERT_EQ(_zinqDr_Append(store_, &id, record.data(), static_cast<zinq_u32>(record.size()), qzrd::kLocalRecord),
              ZINQ_OK);
    restart();
    const qzrd::LocalConfig *old = c().findInstance("R1")->findLocal("old");
    ASSERT_NE(old, nullptr);
    // Of the two stored imports only "a" arrives; "c" is dropped without taking the network or its
    // export along.
    ASSERT_EQ(old->imports.size(), 1u);
    EXPECT_EQ(old->imports[0].subject, "a");
    EXPECT_EQ(old->exports, std::vector<std::string>{"d"});
    // During a replay the refusal appears in the general log under the instance's name, whereas
    // the direct call above put it into the configuration log without one. The search is for the
    // whole line, as lines_ may hold others.
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), "R1: Subject import weight must be greater than 0."), lines_.end());
}

// A "_QZ" subject among a network's subjects is kept, with a warning that it has no effect.
TEST_F(RoutingConfigTest, AnInternalSubjectIsKeptWithAWarning)
{
    char err[256];
    ASSERT_EQ(qzrd::addInstance(c(), "R1", 0, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocal(c(), "R1", "LAN", "7500", nullptr, 0, 1, err, sizeof err), ZINQ_OK);
    ASSERT_EQ(qzrd::addLocalImportSubject(c(), "R1", "LAN", "_QZ.x", 10, err, sizeof err), ZINQ_OK);
    // This subject shares its first letters with "_QZ.x" but has no dot after them, and it draws
    // no warning.
    ASSERT_EQ(qzrd::addLocalExportSubject(c(), "R1", "LAN", "_QZX.y", err, sizeof err), ZINQ_OK);
    const std::vector<std::string> expected = {
        "R1: Subject _QZ.x cannot be routed, this entry will have no effect."};
    EXPECT_EQ(lines_, expected);
    // The warning does not turn the addition into a refusal: the call returned ZINQ_OK and the
    // import is in the configuration.
    ASSERT_EQ(c().findInstance("R1")->findLocal("LAN")->imports.size(), 1u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
